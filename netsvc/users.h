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
// user's device list). *is_admin (may be null) tells which.
bool UserHasDevice(const char* user, const char* password, const char* id, int* is_admin);
void UpdateUserDevice();
void CountTotalDevice();
// True when id occurs in "car.reg.id" as a whole entry.
bool IsRegisteredDevice(const char* id);
