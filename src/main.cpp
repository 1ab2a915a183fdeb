/*
 * Starts the application by handing control to quorvin_lib::run.
 */
#include "lib/lib.hpp"

int main() { quorvin_lib::run(); }
