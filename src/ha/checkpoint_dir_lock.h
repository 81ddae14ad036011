#pragma once

// One process at a time runs jobs in a checkpoint directory. Two side by
// side would resume each other's checkpoints while the retention of one
// deletes the files the other restores from. The holder keeps an exclusive
// flock on the directory's "_lock" file, which names its process; the
// kernel lets go of it when the process ends however it ends, so a crash
// never leaves the directory locked and a killed host started again takes
// it at once.

#include <string>

#include "core/private_files.h"

namespace rivul::cluster {

class CheckpointDirLock {
 public:
  // The lock's file name inside the directory.
  static constexpr const char* kFileName = "_lock";

  // Takes the lock of the local directory `dir`, made (0700) when missing.
  // Throws std::runtime_error "checkpoint directory <dir> is in use by
  // process <pid>" (the rest of the text says what to do) when another
  // process holds it, or with the system's reason when it cannot be taken.
  explicit CheckpointDirLock(const std::string& dir);
  CheckpointDirLock(const CheckpointDirLock&) = delete;
  CheckpointDirLock& operator=(const CheckpointDirLock&) = delete;

 private:
  UniqueFd fd_;
};

}  // namespace rivul::cluster
