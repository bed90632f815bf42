// Test helpers for file work: whole-file read and write, and StoreSandbox, a fixture with a
// temporary sandbox root whose configuration folder exists, the configuration library on that
// root's store, and every log line kept for the test to inspect.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>

#include "foundation/log.h"
#include "foundation/config.h"
#include "foundation/database.h"
#include "foundation/platform.h"

inline std::string ReadAll(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

inline void WriteAll(const std::string& path, const std::string& text)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
}

class StoreSandbox : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/pz_cfgstore_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        std::error_code ec;
        std::filesystem::create_directories(root_ + "/etc/config", ec);
        ASSERT_FALSE(ec) << ec.message();
        PlatformSetRoot(root_);
        LIB_uci_set_dirs(nullptr, nullptr);
        LogSetTestHook([this](std::string_view line) {
            std::lock_guard<std::mutex> g(log_mutex_);
            log_ += std::string(line);
        });
    }
    void TearDown() override
    {
        LogSetTestHook(nullptr);
        LIB_uci_set_dirs(nullptr, nullptr);
        PlatformSetRoot("");
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    std::string Conf(const std::string& pkg) const { return root_ + "/etc/config/" + pkg; }
    void Write(const std::string& pkg, const std::string& text) { WriteAll(Conf(pkg), text); }
    // Every log line so far (lines may come from other threads).
    std::string Log()
    {
        std::lock_guard<std::mutex> g(log_mutex_);
        return log_;
    }

    std::string root_;

private:
    std::mutex log_mutex_;
    std::string log_;
};
