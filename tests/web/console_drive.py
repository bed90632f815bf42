# Opens a page in headless Chromium through its DevTools socket and evaluates one expression
# every half second until it returns a true "done" field or the time runs out; prints the last
# result (JSON) and saves a screenshot. Used by the web console's browser test.
# usage: console_drive.py BROWSER URL PROFILE_DIR SCREENSHOT EXPRESSION SECONDS
import asyncio, base64, json, subprocess, sys, time, urllib.request, websockets

browser, url, prof, shot, expr, seconds = sys.argv[1:7]
p = subprocess.Popen([browser, '--headless=new', '--no-sandbox', '--disable-gpu', '--mute-audio',
                      '--autoplay-policy=no-user-gesture-required', '--window-size=1280,800',
                      '--no-first-run', '--user-data-dir=' + prof, '--remote-debugging-port=0',
                      url], stderr=subprocess.PIPE, stdout=subprocess.DEVNULL, text=True)
try:
    port = None
    deadline = time.time() + 20
    while port is None and time.time() < deadline:
        line = p.stderr.readline()
        if 'DevTools listening on ws://' in line:
            port = int(line.split('ws://')[1].split('/')[0].split(':')[1])
    if port is None:
        print('{"error":"no devtools"}')
        sys.exit(2)
    page = None
    while page is None and time.time() < deadline:
        targets = json.load(urllib.request.urlopen('http://127.0.0.1:%d/json' % port))
        pages = [t for t in targets if t['type'] == 'page']
        page = pages[0]['webSocketDebuggerUrl'] if pages else None

    async def run():
        async with websockets.connect(page, max_size=None) as ws:
            n = 0
            async def call(method, params):
                nonlocal n
                n += 1
                await ws.send(json.dumps({'id': n, 'method': method, 'params': params}))
                while True:
                    m = json.loads(await ws.recv())
                    if m.get('id') == n:
                        return m.get('result', {})
            last = None
            end = time.time() + float(seconds)
            while time.time() < end:
                r = await call('Runtime.evaluate', {'expression': expr, 'returnByValue': True})
                last = r.get('result', {}).get('value')
                try:
                    if json.loads(last).get('done'):
                        break
                except Exception:
                    pass
                await asyncio.sleep(0.5)
            img = await call('Page.captureScreenshot', {'format': 'png'})
            with open(shot, 'wb') as f:
                f.write(base64.b64decode(img.get('data', '')))
            print(last)
    asyncio.run(run())
finally:
    p.kill()
    p.wait()
