// Text and byte helpers whose exact results other modules rely on.
#pragma once

#include <cstddef>

int StrLen(const char* s);                   // 0 for null
int StrToInt(const char* s, int n);          // decimal number in the first n characters
// Position of pattern in buf (direction 0 forward: lowest; non-zero: highest), -1 when none.
int FindStrFromBuf(const void* buf, int buf_len, const void* pattern, int pattern_len,
                   int direction);
void HexDumpBytes(const void* buf, int len);  // through PutLogs, one line per 16 bytes
int StrTrimLineEnd(char* s);                 // new length (0 for null)
void StrTrimSpaceEnd(char* s);
void StrToUpper(char* s);
bool StrIsDigital(const char* s);            // true also for null and ""
// Whole file in a new buffer (free with free()); nullptr and *size 0 when it can't be read.
char* FileLoadMemory(const char* path, long* size);
// Copies src into dst of capacity size, always terminated (size > 0); returns dst.
char* StrCopyN(char* dst, const char* src, size_t size);
