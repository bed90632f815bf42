# Drives headless Chromium over its DevTools socket for the web console's browser tests.
#
# Two uses:
#   console_drive.py BROWSER URL PROFILE_DIR SCREENSHOT EXPRESSION SECONDS
#       Opens URL (user and password in the URL sign in through the console's form), then
#       evaluates EXPRESSION every half second until it returns JSON with a true "done" field
#       or SECONDS pass; prints the last result and saves a screenshot.
#   console_drive.py --console BROWSER URL PROFILE_DIR OUT_DIR USER PASSWORD VEHICLE
#       The operator's walk through the console, step by step with a deadline each: sign-in
#       form (a wrong password first), the vehicle in the list, its live cameras playing with
#       a picture, the recorded minute on the timeline, playback from a click on it with pause
#       and 4x, the GPS track, the export download, the phone-sized layout, sign-out. Each step
#       leaves OUT_DIR/NN-name.png. Prints one JSON object: {"fcp_ms", "page_bytes", "steps":
#       [{"name", "ok", "ms", "detail"}]}; the walk stops at the first failed step.
# Waits are on conditions in the page with deadlines; nothing sleeps a fixed time and then
# looks.
import asyncio
import base64
import json
import os
import subprocess
import sys
import time
import urllib.parse
import urllib.request

import websockets

DESKTOP = (1280, 800)
PHONE = (390, 844)


class Page:
    """One page target of the browser: JSON-RPC calls, evaluation, input, screenshots."""

    def __init__(self, ws):
        self.ws = ws
        self.n = 0

    async def call(self, method, params=None):
        self.n += 1
        n = self.n
        await self.ws.send(json.dumps({'id': n, 'method': method, 'params': params or {}}))
        while True:
            m = json.loads(await asyncio.wait_for(self.ws.recv(), 30))
            if m.get('id') == n:
                if 'error' in m:
                    raise RuntimeError('%s: %s' % (method, m['error']))
                return m.get('result', {})

    async def eval(self, expr):
        r = await self.call('Runtime.evaluate', {'expression': expr, 'returnByValue': True,
                                                 'awaitPromise': True})
        if 'exceptionDetails' in r:
            raise RuntimeError('page: ' + json.dumps(r['exceptionDetails'])[:400])
        return r.get('result', {}).get('value')

    async def wait(self, expr, seconds):
        """Evaluates expr (an object with a "done" field) until done or the deadline."""
        end = time.time() + seconds
        last = None
        while True:
            last = await self.eval(expr)
            if isinstance(last, dict) and last.get('done'):
                return True, last
            if time.time() >= end:
                return False, last
            await asyncio.sleep(0.25)  # the poll interval, not a wait for the outcome

    async def viewport(self, size, mobile=False):
        await self.call('Emulation.setDeviceMetricsOverride',
                        {'width': size[0], 'height': size[1], 'deviceScaleFactor': 1,
                         'mobile': mobile})

    async def click(self, selector):
        """A real mouse click in the middle of the element (scrolled into view first)."""
        box = await self.eval(
            "(()=>{const e=document.querySelector(%s);if(!e)return null;"
            "e.scrollIntoView({block:'center',inline:'center'});const r=e.getBoundingClientRect();"
            "return {x:r.left+r.width/2,y:r.top+r.height/2,w:r.width,h:r.height};})()"
            % json.dumps(selector))
        if not box or box['w'] <= 0 or box['h'] <= 0:
            raise RuntimeError('nothing to click at ' + selector)
        for kind in ('mouseMoved', 'mousePressed', 'mouseReleased'):
            await self.call('Input.dispatchMouseEvent',
                            {'type': kind, 'x': box['x'], 'y': box['y'], 'button': 'left',
                             'clickCount': 1})

    async def type(self, selector, text):
        """Focuses the field, selects what it holds and types text over it."""
        await self.eval("(()=>{const e=document.querySelector(%s);e.focus();e.select();})()"
                        % json.dumps(selector))
        await self.call('Input.insertText', {'text': text})

    async def shot(self, path, full=False):
        params = {'format': 'png'}
        if full:
            size = await self.eval("({w:document.documentElement.scrollWidth,"
                                   "h:document.documentElement.scrollHeight})")
            params['captureBeyondViewport'] = True
            params['clip'] = {'x': 0, 'y': 0, 'width': size['w'], 'height': size['h'],
                              'scale': 1}
        img = await self.call('Page.captureScreenshot', params)
        with open(path, 'wb') as f:
            f.write(base64.b64decode(img.get('data', '')))


def launch(browser, prof):
    p = subprocess.Popen([browser, '--headless=new', '--no-sandbox', '--disable-gpu',
                          '--mute-audio', '--autoplay-policy=no-user-gesture-required',
                          '--window-size=%d,%d' % DESKTOP, '--no-first-run',
                          '--no-default-browser-check', '--user-data-dir=' + prof,
                          '--remote-debugging-port=0', 'about:blank'],
                         stderr=subprocess.PIPE, stdout=subprocess.DEVNULL, text=True)
    port = None
    deadline = time.time() + 30
    while port is None and time.time() < deadline:
        line = p.stderr.readline()
        if not line and p.poll() is not None:
            break
        if 'DevTools listening on ws://' in line:
            port = int(line.split('ws://')[1].split('/')[0].split(':')[1])
    page = None
    while port is not None and page is None and time.time() < deadline:
        targets = json.load(urllib.request.urlopen('http://127.0.0.1:%d/json' % port, timeout=5))
        pages = [t for t in targets if t['type'] == 'page']
        page = pages[0]['webSocketDebuggerUrl'] if pages else None
    return p, page


async def open_page(page_url, url):
    ws = await websockets.connect(page_url, max_size=None)
    pg = Page(ws)
    await pg.call('Page.enable')
    await pg.call('Runtime.enable')
    await pg.viewport(DESKTOP)
    await pg.call('Page.navigate', {'url': url})
    return pg


def credentials(url):
    u = urllib.parse.urlsplit(url)
    return u.username, u.password


# ---------------------------------------------------------------- page probes (JavaScript)

VISIBLE = "(s=>{const e=document.querySelector(s);return !!e&&!!e.offsetParent;})"
# Mean brightness 0..255 of a video's current frame, drawn into a small canvas; -1 without one.
MEAN = ("(v=>{if(!v||v.readyState<2||!v.videoWidth)return -1;const c=document.createElement("
        "'canvas');c.width=64;c.height=36;const g=c.getContext('2d');g.drawImage(v,0,0,64,36);"
        "const d=g.getImageData(0,0,64,36).data;let s=0;for(let i=0;i<d.length;i+=4)"
        "s+=d[i]+d[i+1]+d[i+2];return s/(d.length/4)/3;})")


def live_probe(min_cams):
    # Every camera's time moved since the previous poll and is past 2 s, and the frame is
    # not black.
    return ("(()=>{const M=%s;const p=window.__live||(window.__live={});const v=[...document."
            "querySelectorAll('#grid video')];const cams=v.map((x,i)=>{const o={t:+x.currentTime."
            "toFixed(2),mean:Math.round(M(x)),w:x.videoWidth,moved:p[i]!==undefined&&x.currentTime"
            ">p[i],connects:+x.parentNode.dataset.connects,paused:x.paused};p[i]=x.currentTime;return o;});return {cams,done:cams.length>=%d&&cams.every"
            "(c=>c.t>2&&c.moved&&c.mean>12&&c.w>0)};})()" % (MEAN, min_cams))


PLAYER_PROBE = ("(()=>{const M=%s;const v=document.getElementById('player');const p=window.__pb||"
                "(window.__pb={});const o={t:+v.currentTime.toFixed(2),mean:Math.round(M(v)),"
                "moved:p.t!==undefined&&v.currentTime>p.t,paused:v.paused,rate:v.playbackRate,"
                "msg:document.getElementById('pbMsg').hidden?'':document.getElementById('pbMsg')."
                "textContent,clock:document.getElementById('pbClock').textContent};p.t=v.currentTime;"
                "o.done=o.t>1.5&&o.moved&&o.mean>12;return o;})()" % MEAN)

# Paused and still: the time does not move for 1.5 s of wall time after the pause shows.
PAUSE_PROBE = ("(()=>{const v=document.getElementById('player');const s=window.__ps||(window.__ps="
               "{});const now=performance.now();if(!v.paused){s.since=null;return {paused:false,"
               "done:false};}if(s.since==null){s.since=now;s.t=v.currentTime;}const moved=v."
               "currentTime!==s.t;if(moved){s.since=now;s.t=v.currentTime;}return {paused:true,"
               "t:v.currentTime,still_ms:Math.round(now-s.since),done:now-s.since>=1500};})()")

# At 4x the recording's time runs at least 2.5 times faster than the wall clock, over 2 s.
FAST_PROBE = ("(()=>{const v=document.getElementById('player');const s=window.__fs||(window.__fs="
              "{});const now=performance.now();if(v.playbackRate!==4||v.paused||v.readyState<2||"
              "!(v.currentTime>0)){s.w=null;return {rate:v.playbackRate,paused:v.paused,rs:v."
              "readyState,done:false};}if(s.w==null){s.w=now;s.t=v.currentTime;}const dw=(now-s.w)"
              "/1000,dt=v.currentTime-s.t;return {rate:v.playbackRate,rs:v.readyState,wall:+dw."
              "toFixed(2),media:+dt.toFixed(2),done:dw>=2&&dt>=2.5*dw};})()")


async def console_walk(pg, out_dir, user, password, vehicle):
    report = {'steps': []}
    n = [0]

    async def step(name, fn):
        n[0] += 1
        t0 = time.time()
        try:
            ok, detail = await fn()
        except Exception as e:  # a broken page or protocol error fails the step, not the run
            ok, detail = False, 'exception: %r' % e
        report['steps'].append({'name': name, 'ok': bool(ok), 'ms': int((time.time() - t0) * 1000),
                                'detail': detail})
        try:
            await pg.shot(os.path.join(out_dir, '%02d-%s.png' % (n[0], name)))
        except Exception:
            pass
        return ok

    async def signin_form():
        ok, d = await pg.wait("({done:document.readyState==='complete'&&%s('#signinForm')&&"
                              "!%s('#app')})" % (VISIBLE, VISIBLE), 15)
        paint = await pg.eval(
            "(()=>{const f=performance.getEntriesByName('first-contentful-paint')[0];const n="
            "performance.getEntriesByType('navigation')[0];return {fcp:f?f.startTime:null,"
            "bytes:n?n.decodedBodySize:null,dialog:false};})()")
        report['fcp_ms'] = paint['fcp']
        report['page_bytes'] = paint['bytes']
        return ok, {'fcp_ms': paint['fcp'], 'page_bytes': paint['bytes']}

    async def wrong_password():
        await pg.type('#user', user)
        await pg.type('#password', password + '-wrong')
        await pg.click('#signinBtn')
        return await pg.wait("({err:document.getElementById('signinErr').textContent,done:"
                             "document.getElementById('signinErr').textContent.length>0&&!%s('#app')"
                             "})" % VISIBLE, 10)

    async def sign_in():
        await pg.type('#password', password)
        await pg.click('#signinBtn')
        ok, d = await pg.wait(
            "(()=>{const li=document.querySelector('#vehicles li.veh[data-id=%s]');return {app:%s("
            "'#app'),row:li?li.innerText:null,done:%s('#app')&&!!li};})()"
            % (json.dumps(vehicle), VISIBLE, VISIBLE), 15)
        # The session cookie is out of the page's reach and no password sits in the page.
        leak = await pg.eval("({cookie:document.cookie,pw:document.documentElement.outerHTML."
                             "includes(%s)})" % json.dumps(password))
        d['cookie_visible'] = 'pzsession' in leak['cookie']
        d['password_in_page'] = leak['pw']
        return ok and not d['cookie_visible'] and not d['password_in_page'], d

    async def live_video():
        await pg.click('#vehicles li.veh[data-id=%s]' % json.dumps(vehicle))
        ok, d = await pg.wait(live_probe(1), 45)
        srcs = await pg.eval("[...document.querySelectorAll('#grid video')].map(v=>v.src)")
        d['src'] = srcs
        d['password_in_url'] = any(password in s for s in srcs if s)
        return ok and srcs and all('/video.cgi?' in s for s in srcs) and not d['password_in_url'], d

    async def timeline():
        # A minute with video on the hour strip, the same as the API's day map says.
        return await pg.wait(
            "(async()=>{const b=document.querySelector('#hourBar b.m1,#hourBar b.m2');if(!b)return "
            "{done:false,info:document.getElementById('dayInfo').textContent};const m=+b.dataset.m;"
            "const day=document.getElementById('day').value;const r=await fetch('/api/v1/vehicles/"
            "'+encodeURIComponent(%s)+'/daymap?date='+day);const j=await r.json();const rect=[..."
            "document.querySelectorAll('#daySvg rect')].some(x=>+x.getAttribute('x')<=m&&m<+x."
            "getAttribute('x')+ +x.getAttribute('width'));window.__minute=m;return {minute:m,day,"
            "api:j.minutes[m],rect,done:(j.minutes[m]===1||j.minutes[m]===2)&&rect};})()"
            % json.dumps(vehicle), 60)

    async def playback():
        m = await pg.eval('window.__minute')
        await pg.click('#hourBar b[data-m="%d"]' % m)
        ok, d = await pg.wait(PLAYER_PROBE, 30)
        # The player's feed: the playback URL the page fetched (a token, never the password).
        feeds = await pg.eval("[typeof feed!=='undefined'&&feed?feed.url:document.getElementById("
                              "'player').src].filter(n=>n.includes('/video.cgi?')&&n.includes("
                              "'spbtime='))")
        d['feeds'] = feeds
        d['password_in_url'] = any(password in f for f in feeds)
        return ok and bool(feeds) and not d['password_in_url'], d

    async def pause():
        await pg.click('#pbPause')
        return await pg.wait(PAUSE_PROBE, 10)

    async def fast():
        await pg.click('#pbPause')   # plays on
        await pg.click('#pb4')
        ok, d = await pg.wait(FAST_PROBE, 20)
        await pg.click('#pb1')
        ok1, d1 = await pg.wait("(()=>{const v=document.getElementById('player');return {rate:v."
                                "playbackRate,done:v.playbackRate===1&&!v.paused&&v.readyState>=2};"
                                "})()", 15)
        d['back_to_1x'] = d1
        return ok and ok1, d

    async def track():
        return await pg.wait(
            "(()=>{const l=document.getElementById('trackLine');const n=l?l.getAttribute('points')."
            "trim().split(/\\s+/).length:0;return {points:n,info:document.getElementById('trackInfo')"
            ".textContent,done:n>=2};})()", 30)

    async def export():
        # The link's range is the minute played back. Its download is made once the range is
        # on disk (the minute being recorded ends up to a minute later), so the walk asks the
        # link's answer without the redirect: the signed download URL of that range.
        ok, d = await pg.wait(
            "(async()=>{const a=document.getElementById('exportLink');if(!a.href)return {done:false};"
            "const r=await fetch(a.href+'&redirect=0',{headers:{'X-Requested-With':'fetch'}});"
            "const j=await r.json();return {href:a.getAttribute('href'),download:a.download,status:"
            "r.status,answer:j,done:r.status===200&&typeof j.mp4==='string'&&j.mp4.startsWith("
            "'/video.cgi?')&&j.minutes>=1};})()", 20)
        if ok:
            d['password_in_url'] = password in d['answer']['mp4']
            ok = not d['password_in_url'] and d['href'].startswith('/api/v1/vehicles/')
        return ok, d

    async def overview_desktop():
        await pg.viewport(DESKTOP)
        # Back at the desktop size: live cameras and the playback both moving again.
        await pg.eval("window.scrollTo(0,0);window.__live={};window.__pb={}")
        ok, d = await pg.wait(live_probe(1), 20)
        ok2, d2 = await pg.wait(PLAYER_PROBE, 20)
        await pg.eval("window.scrollTo(0,0)")
        return ok and ok2, {'live': d, 'player': d2}

    async def phone():
        await pg.viewport(PHONE, mobile=True)
        ok, d = await pg.wait(
            "(()=>{const W=document.documentElement.clientWidth,sw=document.documentElement."
            "scrollWidth;const wide=[...document.querySelectorAll('.panel')].filter(p=>p."
            "getBoundingClientRect().right>W+1).length;return {width:W,scroll:sw,wide,done:W<=%d"
            "&&sw<=W&&wide===0};})()" % PHONE[0], 10)
        # The cameras in view (Chromium pauses muted videos scrolled out of sight).
        await pg.eval("document.getElementById('grid').scrollIntoView();window.__live={}")
        ok2, d2 = await pg.wait(live_probe(1), 20)
        d['live'] = d2
        await pg.shot(os.path.join(out_dir, 'phone-full.png'), full=True)
        await pg.eval('window.scrollTo(0,0)')
        return ok and ok2, d

    async def sign_out():
        await pg.click('#signout')
        return await pg.wait(
            "(async()=>{const r=await fetch('/api/v1/session',{headers:{'X-Requested-With':"
            "'fetch'}});return {status:r.status,form:%s("
            "'#signinForm'),done:r.status===401&&%s('#signinForm')&&!%s('#app')&&document."
            "querySelectorAll('#grid video').length===0};})()" % (VISIBLE, VISIBLE, VISIBLE), 10)

    for name, fn in (('signin-form', signin_form), ('wrong-password', wrong_password),
                     ('signed-in', sign_in), ('live', live_video), ('timeline', timeline),
                     ('playback', playback), ('pause', pause), ('speed-4x', fast),
                     ('track', track), ('export', export), ('phone', phone),
                     ('desktop', overview_desktop), ('signed-out', sign_out)):
        if not await step(name, fn):
            break
    return report


async def expression_run(pg, shot, expr, seconds, user, password):
    ok, d = await pg.wait("({done:document.readyState==='complete'&&(%s('#signinForm')||%s('#app'))})"
                          % (VISIBLE, VISIBLE), 15)
    if user is not None and await pg.eval(VISIBLE + "('#signinForm')"):
        await pg.type('#user', user)
        await pg.type('#password', password or '')
        await pg.click('#signinBtn')
        await pg.wait("({done:%s('#app')})" % VISIBLE, 15)
    last = None
    end = time.time() + float(seconds)
    while True:
        last = await pg.eval(expr)
        try:
            if json.loads(last).get('done'):
                break
        except Exception:
            pass
        if time.time() >= end:
            break
        await asyncio.sleep(0.5)
    await pg.shot(shot)
    return last


def main():
    args = sys.argv[1:]
    console = args[:1] == ['--console']
    if console:
        browser, url, prof, out_dir, user, password, vehicle = args[1:8]
        os.makedirs(out_dir, exist_ok=True)
    else:
        browser, url, prof, shot, expr, seconds = args[0:6]
        user, password = credentials(url)
    p, page_url = launch(browser, prof)
    try:
        if page_url is None:
            print(json.dumps({'error': 'no DevTools page from ' + browser}))
            sys.exit(2)

        async def run():
            pg = await open_page(page_url, url)
            try:
                if console:
                    return json.dumps(await console_walk(pg, out_dir, user, password, vehicle))
                return await expression_run(pg, shot, expr, seconds, user, password)
            finally:
                await pg.ws.close()
        print(asyncio.run(run()))
    finally:
        p.kill()
        p.wait()


if __name__ == '__main__':
    main()
