#!/usr/bin/python3
# A WebSocket live viewer of the stream port: connects to URL, takes the time the handshake's
# answer arrived, reads messages until the first whole key frame (an access unit that starts
# with an SPS) and writes that unit, unscrambled with the default settings, to PATH. Prints one
# JSON line: milliseconds from the answer to the key frame's last byte, and how many units came
# before it. Usage: ws_first_frame.py URL PATH
import asyncio, json, sys, time
import websockets

THRESHOLD, COUNT = 1024, 32   # the scramble settings' defaults


def unscramble(b):
    b = bytearray(b)
    if len(b) > THRESHOLD:
        for i in range(min(COUNT, len(b) // 2)):
            b[i] ^= b[len(b) - 1 - i]
    return bytes(b)


async def main(url, path):
    ws = await websockets.connect(url, max_size=None, compression=None)
    answered = time.monotonic()
    before = 0
    part = b''
    try:
        while True:
            m = await asyncio.wait_for(ws.recv(), 10)
            prefix, body = m[0], m[1:]
            part += body
            if len(m) > 125 and prefix & 1:
                continue   # more pieces of this unit follow
            unit, part = part, b''
            if unit[:4] in (b'G711', b'ACC\0'):
                continue
            unit = unscramble(unit)
            if len(unit) > 4 and (unit[4] & 0x1f) == 7:
                got = time.monotonic()
                open(path, 'wb').write(unit)
                print(json.dumps({'answer_to_key_ms': (got - answered) * 1000.0,
                                  'units_before': before}))
                return
            before += 1
    finally:
        ws.transport.close()   # the server sends no close frame


asyncio.run(main(sys.argv[1], sys.argv[2]))
