// Small system services: the computer name, file times, listing and moving files.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace platform::sys {

// The COMPUTERNAME environment variable when set and not empty, else the host name.
std::string ComputerName();

// The host's own IPv4 addresses of interfaces that are up (loopback excluded), as dotted text,
// each once. Throws std::system_error when the interfaces cannot be read.
std::vector<std::string> LocalIPv4Addresses();

// The last modification time of a file; throws std::filesystem::filesystem_error.
std::chrono::system_clock::time_point FileModificationTime(const std::filesystem::path& path);

// Regular, non-hidden files directly in `folder` (no folders), sorted by name. Throws
// std::filesystem::filesystem_error when the folder cannot be read.
std::vector<std::filesystem::path> ListFiles(const std::filesystem::path& folder);

// Moves a file, also across file systems (copy, then delete; the copy keeps the modification
// time and appears under its name only when complete). Throws std::filesystem::filesystem_error
// on failure, leaving the source in place; never replaces an existing destination (error
// "file exists").
void MoveFile(const std::filesystem::path& from, const std::filesystem::path& to);

// Prepares the calling thread for database drivers that need the system's component model
// before they connect. Nothing needs it here: it does nothing and cannot fail.
void InitializeComponentModel();

}  // namespace platform::sys
