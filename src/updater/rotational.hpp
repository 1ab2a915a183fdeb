#pragma once
// Whether the disk under a folder spins. Parallel reads make a spinning disk
// seek between files and finish later than one reader would; on flash and in
// memory they finish sooner.
#include <sys/types.h>

#include <filesystem>
#include <optional>

namespace quorvin_lib::updater {

// What `<sysfs>/dev/block/<major>:<minor>/queue/rotational` says of the block
// device `dev`: true for a spinning disk, false for another kind. A partition
// has no queue of its own, so its whole disk is asked. Nothing when the
// device is no block device the system describes (a memory or network file
// system, an overlay) or the answer cannot be read.
std::optional<bool> rotational(dev_t dev, const std::filesystem::path& sysfs = "/sys");

// How many files a check of the folder behind the open descriptor `folder`
// reads at once: one on a spinning disk, else one per core (at most 8).
unsigned readers_for(int folder, const std::filesystem::path& sysfs = "/sys");

}  // namespace quorvin_lib::updater
