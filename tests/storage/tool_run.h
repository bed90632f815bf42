// Running the inspection tool and ffprobe from the storage tests: one program run to its end,
// bounded by the `timeout` tool, its output returned.
#pragma once

#include <cstdio>
#include <string>

// Runs cmd through the shell (bounded to 60 s); its standard output, plus its error output
// when with_stderr.
inline std::string RunTool(const std::string& cmd, bool with_stderr = true)
{
    std::string out;
    FILE* p = popen(("timeout 60 " + cmd + (with_stderr ? " 2>&1" : " 2>/dev/null")).c_str(), "r");
    if (p == nullptr) {
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
        out.append(buf, n);
    }
    pclose(p);
    return out;
}

inline bool HaveFfprobe() { return !RunTool("sh -c 'command -v ffprobe'").empty(); }

// ffprobe's "codec_name,nb_read_frames" line of the first video stream of file.
inline std::string ProbeVideoFrames(const std::string& file)
{
    return RunTool("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                   "stream=codec_name,nb_read_frames -of csv=p=0 '" + file + "'");
}
