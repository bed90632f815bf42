// Signed-in sessions of the web side: after a sign-in the browser holds a random token in the
// "pzsession" cookie (HttpOnly, SameSite=Strict) that stands for the user's sign-in on every
// later request, so the console page never holds a password.
//
// A session keeps the user's name and password in memory (never logged, wiped when the
// session goes) so that every request checks the pair again with the users' login check: a
// changed password or a removed user ends the session's rights at once, and the device rights
// are always the current ones. Sessions end after kWebSessionIdleSec without a request (time of
// day through the one clock), at sign-out, or when the table is full and a new sign-in needs
// the room of the one unused the longest. Nothing survives a restart.
#pragma once

#include <cstddef>
#include <string>

constexpr int kWebSessionMax = 256;
constexpr int kWebSessionIdleSec = 12 * 3600;
constexpr size_t kWebSessionTokenBytes = 24;  // random bytes; the token is twice as many hex digits

// A new session for a pair the caller has checked. False when no random bytes could be read.
bool WebSessionCreate(const std::string& user, const std::string& password, std::string* token);
// The pair of the live session of token (its idle time restarts). False when there is none.
// Tokens are compared in constant time.
bool WebSessionFind(const std::string& token, std::string* user, std::string* password);
// Ends the session of token (nothing when there is none).
void WebSessionDrop(const std::string& token);
// Live sessions (expired ones are not counted).
int WebSessionCount();
// Ends every session (the web side's stop, tests).
void WebSessionClear();
