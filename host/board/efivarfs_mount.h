// The live efivarfs in front of a real tool: LiveEfivarfs served as a FUSE file system while a
// command runs. The runner's own thread serves every request, one at a time, so the firmware's
// run-time services are called as the firmware expects them to be after SetVirtualAddressMap:
// from one thread, never re-entered; the command runs as a child process meanwhile.
//
// Everything is mounted in a mount namespace of the runner's own, which the command inherits:
// the file system at a fresh folder (EFIVARFS_PATH) and at /sys/firmware/efi/efivars (over
// whatever the host has there, so no tool can reach the host's own firmware), and the mount
// table lists it as efivarfs, as tools that look for the kernel's file system expect. Nothing of
// it outlives the command, even when the runner dies.
#pragma once

#include <functional>
#include <string>

#include "host/board/efivarfs_live.h"

namespace host {

struct LiveRun {
  bool mounted = false;   // false: nothing ran; `reason` says why the file system could not be mounted
  std::string reason;
  int exitStatus = -1;    // the command's exit status (-1 when it died of a signal)
};

// Mounts `files`, runs `command` through /bin/sh with EFIVARFS_PATH set to the folder (with its
// trailing slash) and serves the file system until the command exits; then unmounts. A reset
// raised inside a run-time service (a power cut) kills the command and is raised again once
// everything is unmounted.
LiveRun RunOnLiveEfivarfs(LiveEfivarfs &files, const std::string &command);

}  // namespace host
