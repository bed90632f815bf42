// End to end with real peers: a sandboxed pzapp records a simulated vehicle (pzsim), is killed
// with SIGKILL and started again; the minutes recorded before the kill then play back to ffmpeg
// over HTTP-MP4 and over RTSP, and to headless Chromium when it is installed.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <poll.h>
#include <regex>
#include <sys/wait.h>

#include "server/server_test_util.h"
#include "stream/stream_manager.h"
#include "stream/stream_wire.h"
#include "storage/tool_run.h"

namespace {

// The test runs the server as a child process over a sandbox directory, lets a simulated vehicle
// record into it, kills the server and starts a second one on the same directory and ports. The
// start minute that bktdump lists from the disk becomes the playback time for every client that
// follows: ffmpeg over HTTP, ffmpeg over RTSP, an optional browser and a raw socket. Clients run
// as separate processes that leave their output in sandbox files, which are judged once they end.
// Throughout, the test has to keep calling WaitFor on the server child so that its output is taken
// in.
std::string Bin(const char* rel) { return std::string(PZ_BINARY_DIR) + rel; }

bool IsExec(const std::string& p) { return access(p.c_str(), X_OK) == 0; }

bool Have(const char* tool)
{
    // command is built into the shell, hence the sh -c; it prints something only when the tool is
    // found. The name is pasted in unquoted, so pass plain tool names.
    return !RunTool(std::string("sh -c 'command -v ") + tool + "'").empty();
}

// The first argument must be a path, because execv does not search PATH. The caller has to reap
// the child with waitpid.
pid_t Spawn(const std::vector<std::string>& args)
{
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        std::vector<char*> argv;
        // execv wants writable char pointers but args is const. The pointers refer into these
        // copies, which must stay unchanged until the exec.
        std::vector<std::string> copy = args;
        for (std::string& a : copy) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        // _exit skips the exit handlers and buffered output inherited from the test process, which
        // a plain exit would run a second time. 127 is the shell's code for a command that could
        // not be run.
        _exit(127);
    }
    return pid;
}

// Decoded video frames in ffmpeg's progress output ("frame=  123"), the last figure.
long DecodedFrames(const std::string& out)
{
    // Stays at -1 when there is no progress figure at all, which keeps that case apart from zero
    // decoded frames.
    long n = -1;
    static const std::regex re("frame= *([0-9]+)");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), re); it != std::sregex_iterator();
         ++it) {
        // The figure is a running total, so later matches replace earlier ones: "frame= 10"
        // followed by "frame= 75" gives 75.
        n = std::stol((*it)[1]);
    }
    return n;
}

// The server listens on port (connects until it is accepted; the test connection is closed).
bool WaitListening(int port, pztest::Child& app)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
        // Each attempt takes a new socket, since the state of a socket after a failed connect is
        // not specified.
        int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(uint16_t(port));
        bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        close(s);
        if (ok) {
            return true;
        }
        // The text is one the server is not expected to print, so this serves as a 100 ms pause
        // that still takes in the child's output. The same call paces the other waiting loops.
        app.WaitFor("\x01never\x01", 100);
    }
    return false;
}

}  // namespace

TEST(PlaybackE2e, RecordedVehiclePlaysToFfmpegOverHttpMp4AndRtspAfterAKill9)
{
    const std::string pzsim = Bin("/tools/pzsim");
    const std::string bktdump = Bin("/tools/bktdump");
    ASSERT_TRUE(IsExec(pztest::PzappPath()) && IsExec(pzsim) && IsExec(bktdump))
        << "pzapp, pzsim and bktdump are built with the tests";
    // A missing ffmpeg skips the test, while missing project binaries fail it above.
    if (!Have("ffmpeg")) {
        GTEST_SKIP() << "ffmpeg not installed";
    }
    pztest::Sandbox sb;
    ASSERT_TRUE(sb.ok());
    int hb = pztest::FreePort(SOCK_DGRAM);
    int cmd = pztest::FreePort(SOCK_STREAM);
    int st = pztest::FreePort(SOCK_STREAM);
    // The ports are set once for the sandbox, so both server runs and all clients agree on them.
    sb.SetPorts(hb, cmd, st);
    const std::string list_cmd = bktdump + " --root '" + sb.dir() + "' /media/sda1";
    // Groups 1 to 3 are the date, 4 the number of minutes, 5 and 6 the hour and minute used as the
    // playback start.
    static const std::regex day_re("day file ([0-9]{4})([0-9]{2})([0-9]{2}):\\n  ch00 TT000001 +"
                                   "([0-9]+) minutes  ([0-9]{2}):([0-9]{2})");
    // The match keeps iterators into listing, so it must be searched again whenever listing is
    // assigned, and listing must stay untouched while m is in use, which is until the raw request
    // near the end.
    std::smatch m;
    std::string listing;
    {
        // The block ends the first server's lifetime before the second one takes over the same
        // directory and ports.
        pztest::Child app({"--root", sb.dir()});
        pid_t sim = Spawn({pzsim, "--server", "127.0.0.1", "--bind-port", std::to_string(hb),
                           "--stream-port", std::to_string(st), "--id", "TT000001", "--channels",
                           "1", "--seconds", "60"});
        // Twelve seconds or more on disk, the minute marked in the day file.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        long frames = 0;
        while (std::chrono::steady_clock::now() < deadline) {
            app.WaitFor("\x01never\x01", 500);
            listing = RunTool(list_cmd, false);
            std::smatch fm;
            if (std::regex_search(listing, fm, std::regex("\\(([0-9]+) frames on disk\\)"))) {
                frames = std::stol(fm[1]);
            }
            // Both conditions are needed: enough frames on disk, and a minute entered in the day
            // file, without which there is no start time to ask for.
            if (frames > 300 && std::regex_search(listing, m, day_re)) {
                break;
            }
        }
        // SIGKILL cannot be caught, so the server gets no chance to flush or close anything. It
        // dies before the simulator, and so never sees the vehicle disconnect.
        kill(app.pid(), SIGKILL);
        int status;
        ASSERT_TRUE(app.WaitExit(5000, &status));
        kill(sim, SIGKILL);
        waitpid(sim, nullptr, 0);
        // Checked only after both processes have been killed and waited for, so a failure here
        // leaves neither running.
        ASSERT_GT(frames, 300) << listing;
    }
    // Listed afresh from what survived the kill, which also renews the match.
    listing = RunTool(list_cmd, false);
    ASSERT_TRUE(std::regex_search(listing, m, day_re)) << listing;
    // A day file 20250612 with first minute 06:00 gives 2025-06-12+06:00:00; the plus sign stands
    // for the space in a URL query.
    const std::string spbtime = m[1].str() + "-" + m[2].str() + "-" + m[3].str() + "+" +
                                m[5].str() + ":" + m[6].str() + ":00";

    pztest::Child app({"--root", sb.dir()});
    ASSERT_TRUE(app.WaitFor("<Rmp> Init OK", 15000)) << app.out();
    ASSERT_TRUE(app.WaitFor("Manager Init ok", 15000)) << app.out();
    ASSERT_TRUE(WaitListening(st, app));
    const std::string query = "deviceid=TT000001&user=admin&password=admin&spbtime=" + spbtime +
                              "&speed=4&channel=1";
    const std::string host = "127.0.0.1:" + std::to_string(st);
    // ffmpeg's output is collected by the shell (the test keeps pumping the server meanwhile).
    std::string http_out = sb.path("/tmp/http.txt");
    std::string rtsp_out = sb.path("/tmp/rtsp.txt");
    // The single quotes keep the shell from treating each & in the URL as a command separator. The
    // 40-second timeout is shorter than the 45 seconds in run_out, so ffmpeg is stopped first and
    // its output can still be read. The null output decodes without writing a file.
    pid_t f1 = Spawn({"/bin/sh", "-c",
                      "timeout 40 ffmpeg -nostdin -hide_banner -t 3 -i 'http://" + host +
                          "/video.cgi?" + query + "&streamId=5001' -f null - > '" + http_out +
                          "' 2>&1"});
    // Polls with WNOHANG rather than blocking, because the server's output must be taken in while
    // the client runs. The exit status is not passed on; callers judge the output file.
    auto run_out = [&](pid_t pid) {
        int status = 0;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(45);
        while (std::chrono::steady_clock::now() < deadline) {
            if (waitpid(pid, &status, WNOHANG) == pid) {
                return;
            }
            app.WaitFor("\x01never\x01", 200);
        }
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    };
    run_out(f1);
    std::string http = pztest::ReadFile(http_out);
    // The failure text ends with the last 4000 characters of server output. The size test is
    // needed because the subtraction is unsigned and would wrap on shorter output.
    EXPECT_GT(DecodedFrames(http), 20) << http << app.out().substr(app.out().size() > 4000 ? app.out().size() - 4000 : 0);
    EXPECT_NE(http.find("h264"), std::string::npos) << http;

    // TCP transport carries the media inside the RTSP connection, so the stream port is the only
    // one needed.
    pid_t f2 = Spawn({"/bin/sh", "-c",
                      "timeout 40 ffmpeg -nostdin -hide_banner -rtsp_transport tcp -t 3 -i 'rtsp://" +
                          host + "/video.sdp?" + query + "&streamId=6001' -f null - > '" +
                          rtsp_out + "' 2>&1"});
    run_out(f2);
    std::string rtsp = pztest::ReadFile(rtsp_out);
    EXPECT_GT(DecodedFrames(rtsp), 10) << rtsp << app.out().substr(app.out().size() > 4000 ? app.out().size() - 4000 : 0);
    EXPECT_NE(rtsp.find("h264"), std::string::npos) << rtsp;

    // Headless Chromium plays the playback URL in a plain video element: its time advances and
    // the picture is not black (driven over the DevTools protocol). The recording is short and
    // ends at the live edge, so the download rate never lets autoplay start by itself: the page
    // calls play() once data for the future is there, as a web player does.
    std::string browser;
    for (const char* b : {"chromium", "chromium-browser", "google-chrome"}) {
        if (Have(b)) {
            browser = b;
            break;
        }
    }
    // The same interpreter path later runs the script, so this import check holds for it. Without
    // a browser or the module this part is passed over and the test goes on.
    if (!browser.empty() && RunTool("/usr/bin/python3 -c 'import websockets' && echo ok").find("ok") !=
                                std::string::npos) {
        std::string dir = sb.path("/tmp");
        // The stream is a temporary, so the page is flushed and closed at the end of the
        // statement, before the browser opens it. The probe averages red, green and blue over the
        // 64 by 48 canvas and reports -2 if the pixels cannot be read.
        std::ofstream(dir + "/page.html")
            << "<!doctype html><html><body><video id='v' muted autoplay playsinline width='320' "
               "height='240' src='http://" << host << "/video.cgi?"
            << std::regex_replace(query, std::regex("speed=4"), "speed=1") << "&streamId=7001"
            << "'></video><canvas id='c' width='64' height='48'></canvas><script>"
               "function probe() {"
               "  const v = document.getElementById('v');"
               "  if (v.paused && v.readyState >= 3) { v.play().catch(() => {}); }"
               "  const c = document.getElementById('c').getContext('2d');"
               "  let mean = -1;"
               "  try {"
               "    c.drawImage(v, 0, 0, 64, 48);"
               "    const d = c.getImageData(0, 0, 64, 48).data; let sum = 0;"
               "    for (let i = 0; i < d.length; i += 4) { sum += d[i] + d[i + 1] + d[i + 2]; }"
               "    mean = sum / (d.length / 4) / 3;"
               "  } catch (e) { mean = -2; }"
               "  return JSON.stringify({t: v.currentTime, mean: mean, err: v.error ? v.error.code : 0,"
               "    rs: v.readyState, buf: v.buffered.length ? v.buffered.end(0) : -1});"
               "}"
               "</script></body></html>";
        // Debugging port 0 lets the browser choose a port, which the script reads from its stderr.
        // It then probes up to 60 times, half a second apart, stops early once time and brightness
        // pass the limits, and prints the latest probe. Web security is switched off because a
        // page from a file could not otherwise read pixels of a video served over HTTP.
        std::ofstream(dir + "/drive.py")
            << "import asyncio, json, subprocess, sys, time, urllib.request, websockets\n"
               "browser, page, prof = sys.argv[1], sys.argv[2], sys.argv[3]\n"
               "p = subprocess.Popen([browser, '--headless=new', '--no-sandbox', '--disable-gpu',\n"
               "    '--mute-audio', '--autoplay-policy=no-user-gesture-required',\n"
               "    '--disable-web-security', '--allow-file-access-from-files',\n"
               "    '--user-data-dir=' + prof, '--remote-debugging-port=0', 'file://' + page],\n"
               "    stderr=subprocess.PIPE, stdout=subprocess.DEVNULL, text=True)\n"
               "try:\n"
               "    port = None\n"
               "    deadline = time.time() + 20\n"
               "    while port is None and time.time() < deadline:\n"
               "        line = p.stderr.readline()\n"
               "        if 'DevTools listening on ws://' in line:\n"
               "            port = int(line.split('ws://')[1].split('/')[0].split(':')[1])\n"
               "    targets = json.load(urllib.request.urlopen('http://127.0.0.1:%d/json' % port))\n"
               "    ws_url = [t for t in targets if t['type'] == 'page'][0]['webSocketDebuggerUrl']\n"
               "    async def run():\n"
               "        async with websockets.connect(ws_url, max_size=None) as ws:\n"
               "            best = None\n"
               "            for i in range(60):\n"
               "                await ws.send(json.dumps({'id': i + 1, 'method': 'Runtime.evaluate',\n"
               "                    'params': {'expression': 'probe()', 'returnByValue': True}}))\n"
               "                while True:\n"
               "                    m = json.loads(await ws.recv())\n"
               "                    if m.get('id') == i + 1:\n"
               "                        break\n"
               "                v = m.get('result', {}).get('result', {}).get('value')\n"
               "                if v:\n"
               "                    best = json.loads(v)\n"
               "                    if best['t'] > 2.0 and best['mean'] > 10:\n"
               "                        break\n"
               "                await asyncio.sleep(0.5)\n"
               "            print(json.dumps(best))\n"
               "    asyncio.run(run())\n"
               "finally:\n"
               "    p.kill()\n";
        std::string probe_out = dir + "/probe.txt";
        pid_t pr = Spawn({"/bin/sh", "-c",
                          "timeout 60 /usr/bin/python3 " + dir + "/drive.py " + browser + " " + dir +
                              "/page.html " + dir + "/profile > " + probe_out + " 2>&1"});
        run_out(pr);
        std::string out = pztest::ReadFile(probe_out);
        // Warnings on stderr share this file, so the JSON is found by its last opening brace; that
        // works as long as the probe returns a flat object. If no probe succeeded the script
        // prints null, and the assertion stops here.
        size_t brace = out.rfind('{');
        ASSERT_NE(brace, std::string::npos) << out;
        std::string json = out.substr(brace);
        // Python's json.dumps puts a space after the colon, so the value starts 5 characters after
        // the start of the "t" key and 8 after that of "mean"; atof stops at the comma.
        double t = std::atof(json.substr(json.find("\"t\": ") + 5).c_str());
        double mean = std::atof(json.substr(json.find("\"mean\": ") + 8).c_str());
        RecordProperty("chromium_probe", json);
        EXPECT_GT(t, 2.0) << json;
        EXPECT_GT(mean, 10.0) << json;
    }

    // The client application's recording request (type 0) on the stream port: the stream
    // head, then stored frames of the vehicle.
    AppItem item;
    item.head.type = kServiceTypeApp;
    // The length counts only what follows the service head.
    item.head.length = kAppItemSize - kServiceHeadSize;
    snprintf(item.name, sizeof item.name, "operator");
    snprintf(item.user_id, sizeof item.user_id, "admin");
    snprintf(item.password, sizeof item.password, "admin");
    snprintf(item.device_id, sizeof item.device_id, "TT000001");
    // The same start minute as in the URL query, with two further fields joined by underscores,
    // such as 2025-06-12+06:00:00_77_0.
    std::string text = m[1].str() + "-" + m[2].str() + "-" + m[3].str() + "+" + m[5].str() + ":" +
                       m[6].str() + ":00_77_0";
    snprintf(item.playback, sizeof item.playback, "%s", text.c_str());
    item.channel = 1;
    uint8_t wire[kAppItemSize];
    AppItemEncode(item, wire);
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(st));
    ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(write(s, wire, sizeof wire), ssize_t(sizeof wire));
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // TCP may deliver the reply in pieces, so reading goes on until the 148-byte stream head and
    // one 36-byte frame head are in, 184 bytes in all, or the time is up.
    while (got.size() < 148 + 36 && std::chrono::steady_clock::now() < deadline) {
        struct pollfd pf = {s, POLLIN, 0};
        if (poll(&pf, 1, 100) > 0) {
            char buf[4096];
            ssize_t n = read(s, buf, sizeof buf);
            if (n <= 0) {
                break;
            }
            got.append(buf, size_t(n));
        }
        app.WaitFor("\x01never\x01", 10);
    }
    close(s);
    app.WaitFor("\x01never\x01", 500);
    // Has to stop the test on a short reply, because the frame head is decoded straight from
    // offset 148.
    ASSERT_GE(got.size(), 148u + 36u) << app.out().substr(app.out().size() > 4000 ? app.out().size() - 4000 : 0);
    EXPECT_EQ(got.substr(0, 8), "3GTXV100");
    EXPECT_EQ(got.substr(16, 8), "TT000001");
    FrameHead fh = FrameHeadDecode(reinterpret_cast<const uint8_t*>(got.data()) + 148);
    EXPECT_EQ(fh.type, 'V');
    EXPECT_EQ(fh.channel, 1);

    // SIGTERM this time, with up to ten seconds for the server to shut down by itself.
    kill(app.pid(), SIGTERM);
    int status;
    app.WaitExit(10000, &status);
}
