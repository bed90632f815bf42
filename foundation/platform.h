// Platform layer: the run profile, the mapping of the system's absolute paths, the tool runner
// and the outbound-address guard. No other module builds an absolute path or starts a process
// by itself: every path the system names goes through PlatformPath, every external program
// through PlatformRunTool (or PlatformRunShell for the few fixed pipelines the server builds
// from its own constants).
//
// Recorder profile (default): paths are used as named, tools are looked up on PATH.
// Sandbox profile (`pzapp --root DIR`): every absolute path is taken under DIR, relative paths
// (the daily log folder) too; tools are looked up first in DIR/bin and DIR/sbin; nothing is
// sent to an address outside 127.0.0.0/8 unless PlatformSetOutboundAllowed(true) was called
// (main does so only when DIR's configuration says so). In the sandbox the destructive tools
// (reboot, parted, mkfs.ext4, umount, ...) are taken only from DIR/bin and DIR/sbin, never from
// PATH. Mapped paths are normalised lexically: ".." never leaves DIR.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Selects the sandbox profile rooted at dir (made absolute); an empty dir selects the recorder.
void PlatformSetRoot(const std::string& dir);
// "" in the recorder profile, the absolute sandbox folder otherwise.
const std::string& PlatformRoot();
bool PlatformIsSandbox();

// Maps a path the system names ("/media/sda1/gps.db", "./log/x.log", "log/x.log") to the file
// to use in the current profile.
std::string PlatformPath(std::string_view path);

// Finds an external tool by name ("reboot", "parted", "uci"): in the sandbox DIR/bin, DIR/sbin,
// then (for tools the project builds itself, see PlatformSetToolDir) the tool folder, then PATH.
// Returns "" when not found.
std::string PlatformFindTool(std::string_view name);
// Folder of the project's own programs (the `uci` tool); set by main from its own location.
void PlatformSetToolDir(const std::string& dir);

// Runs argv[0] (a tool name, resolved by PlatformFindTool) with the other words as separate
// arguments (fork/exec, no shell). wait: waits at most timeout_ms for the exit (the child is
// killed after that). Returns the exit status (0..255), 128+signal when killed, -1 when the
// tool was not found or could not start. Without wait returns 0 once the child started.
int PlatformRunTool(const std::vector<std::string>& argv, bool wait = true,
                    int timeout_ms = 60000);
// Like PlatformRunTool but captures standard output (at most max_bytes).
int PlatformRunToolOutput(const std::vector<std::string>& argv, std::string* out,
                          size_t max_bytes = 65536, int timeout_ms = 60000);
// Runs a fixed shell text built by the server from its own constants ("rm DIR/backup/*").
// Never pass outside input here. Paths inside must already be PlatformPath-mapped.
int PlatformRunShell(const std::string& fixed_text, int timeout_ms = 60000);

// Outbound guard for connect/sendto to addresses the configuration or a peer named.
// ip_be: IPv4 address in network byte order. Loopback is always allowed.
void PlatformSetOutboundAllowed(bool allowed);
bool PlatformOutboundAllowed(uint32_t ip_be);

// Listen address of every server socket (heartbeat port, stream port, ...), IPv4 in network
// byte order: any address (0.0.0.0) in the recorder profile; in the sandbox loopback
// (127.0.0.1) unless PlatformSetSandboxListenAddress named another (main does so from
// "system.sandbox.listen_address"). Every listener binds to this and nothing else.
uint32_t PlatformListenAddress();
// Sandbox only: the address PlatformListenAddress gives (network byte order).
void PlatformSetSandboxListenAddress(uint32_t ip_be);

// Size in bytes of a block device ("/dev/sda"); in the sandbox an image file at the mapped
// path answers with its file size. -1 when unknown.
int64_t PlatformBlockDeviceSize(std::string_view dev_path);
