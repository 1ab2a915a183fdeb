#include "lib.hpp"

int main() { quorvin_lib::run(); }
