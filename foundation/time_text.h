// Time and date strings. Forms: 4 "%04d-%02d-%02d+%02d:%02d:%02d", 5 "%04d-%02d-%02d %02d:%02d:%02d",
// any other "%04d/%02d/%02d %02d:%02d:%02d", all in local time. Layouts of DateTimeStrToTime:
// 0 MM?DD?YYYY, 1 YYYY?MM?DD, 2 YYYYMMDD, 3 DD?MM?YYYY, with hh mm ss at 11, 14, 17.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

void ToolGetTimeStrSet(time_t t, int form, char* buf, size_t size);
// Per-thread 30-byte text: valid until the same thread's next call.
const char* ToolGetTimeStr(time_t t, int form);
// 0 on success (result in *out), -1 for a null or too short text.
int DateTimeStrToTime(const char* text, time_t* out, int layout);
// Milliseconds of the (movable) clock, kept in 32 bits; for differences only.
uint32_t GetTickMs();
