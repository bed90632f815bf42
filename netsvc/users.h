// Users and the vehicle registry as read from the configuration store: the login check with
// its device rights, the user table for notifications, the registered-vehicle count.
#pragma once

constexpr int kMaxUsers = 20;

extern char gUserName[kMaxUsers][32];
extern char gUserDevices[kMaxUsers][260];
extern int gDeviceCount;

// 1 for the administrator pair. Otherwise 0, and when the pair is user i's, out (1024 bytes)
// receives "password.user%d.devices" of that user (left as prepared without a match).
int CheckUserGetList(char* out, const char* user, const char* password);
// True when the login gives rights to device id (administrator, or id as a whole entry of the
// user's device list). *is_admin (may be null) tells which. A live token of the user (see
// UserTokenIssue) stands for the password.
bool UserHasDevice(const char* user, const char* password, const char* id, int* is_admin);
void UpdateUserDevice();

// Short-lived tokens that the stream URLs take in place of a password (user_tokens.cpp), so
// the web console never puts a password into a URL. A token is "~" and 30 hex digits.
constexpr int kUserTokenLen = 31;
constexpr int kUserTokenTtlSec = 120;
constexpr int kUserTokenMax = 64;
// A new token for user with its rights (admin, or the device list text). False on failure.
bool UserTokenIssue(const char* user, bool admin, const char* devices,
                    char out[kUserTokenLen + 1]);
// -1: token is no live token; 0: it is, but not user's or without id; 1: gives id; 2: gives
// every device (administrator).
int UserTokenCheck(const char* user, const char* token, const char* id);
void CountTotalDevice();
// True when id occurs in "car.reg.id" as a whole entry.
bool IsRegisteredDevice(const char* id);
