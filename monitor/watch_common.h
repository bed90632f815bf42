// Pieces shared by the alarm push of the vehicle link and the fence and route monitors: the
// follower list of a vehicle, the text match of device lists, the ambiguity report of such
// lists, and the checked reading of numeric settings.
#pragma once

#include <cstddef>

// True when id occurs anywhere in the device-list text (lists are matched as text: a list
// holding TT0000011 also names TT000001; the recorder's other tools rely on it).
bool WatchListNames(const char* list, const char* id);
// The follower list of id: for each of the 20 users of the user table whose device list names
// id and whose name is not empty, the name and ";" (cut to size-1 characters).
void WatchUserList(const char* id, char* out, size_t size);
// Logs once (one line per ambiguous id) every registered vehicle ("car.reg.id") that the list
// names only as part of another entry, i.e. matched by text but not a whole entry of it.
// tag and what name the list in the line ("Fence", "fence[3]"). Returns the count.
int WatchReportAmbiguity(const char* tag, const char* what, const char* list);
// Decimal number text (surrounding blanks allowed, nothing else); false for "", "abc", "1x",
// inf and nan.
bool WatchParseDouble(const char* text, double* out);
