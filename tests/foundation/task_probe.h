// The kernel's view of this test process's threads (/proc/self/task): which threads exist,
// their names, run states and context-switch counts. Lets a test count how often a server
// thread wakes while it has nothing to do, and see that a stopped thread is really gone.
#pragma once

#include <dirent.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <thread>

// Thread ids of this process now.
inline std::set<int> TaskIds()
{
    std::set<int> ids;
    DIR* d = opendir("/proc/self/task");
    if (d == nullptr) {
        return ids;
    }
    while (dirent* e = readdir(d)) {
        int tid = atoi(e->d_name);
        if (tid > 0) {
            ids.insert(tid);
        }
    }
    closedir(d);
    return ids;
}

inline std::string TaskName(int tid)
{
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/comm");
    std::string name;
    std::getline(f, name);
    return name;
}

// Every thread's name, for failure messages.
inline std::string TaskNames()
{
    std::string all;
    for (int tid : TaskIds()) {
        all += std::to_string(tid) + ":" + TaskName(tid) + " ";
    }
    return all;
}

// The id of the thread named name (pthread_setname_np), 0 when none.
inline int TaskByName(const std::string& name)
{
    for (int tid : TaskIds()) {
        if (TaskName(tid) == name) {
            return tid;
        }
    }
    return 0;
}

// Voluntary plus involuntary context switches of tid so far: each wake-up of a sleeping thread
// is one; -1 when the thread is gone.
inline int64_t TaskSwitches(int tid)
{
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/status");
    if (!f) {
        return -1;
    }
    int64_t total = 0;
    bool any = false;
    std::string line;
    while (std::getline(f, line)) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
            line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
            total += atoll(line.c_str() + line.find(':') + 1);
            any = true;
        }
    }
    return any ? total : -1;
}

// The run state letter of tid (R running, S sleeping, ...), '?' when gone.
inline char TaskState(int tid)
{
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size()) {
        return '?';
    }
    return text[close + 2];
}

// Waits (at most ms) until tid sleeps with an unchanged switch count for 50 ms: it reached its
// idle wait. True when it did.
inline bool WaitTaskIdle(int tid, int ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        int64_t before = TaskSwitches(tid);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (before >= 0 && TaskState(tid) == 'S' && TaskSwitches(tid) == before) {
            return true;
        }
    }
    return false;
}

// Wake-ups of tid during window_ms of real time (the thread left alone meanwhile).
inline int64_t TaskWakesOver(int tid, int window_ms)
{
    int64_t before = TaskSwitches(tid);
    std::this_thread::sleep_for(std::chrono::milliseconds(window_ms));
    int64_t after = TaskSwitches(tid);
    return before < 0 || after < 0 ? -1 : after - before;
}
