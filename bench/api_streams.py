#!/usr/bin/env python3
"""Opens N event streams on the daemon, then posts M hook events of distinct sessions (each
publishes one "session_state"), and reports how long until every stream has them (or how many
each stream got when the broadcast ring made a slow stream skip some)."""
import asyncio
import sys
import time


async def open_stream(port, token):
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    writer.write(f"GET /stream HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {token}\r\n\r\n".encode())
    await writer.drain()
    head = await reader.readuntil(b"\r\n\r\n")
    assert b" 200 " in head, head
    return reader, writer


async def count_events(reader, want, counts, idx, done):
    data = b""
    while counts[idx] < want:
        chunk = await reader.read(65536)
        if not chunk:
            break
        data += chunk
        counts[idx] += chunk.count(b"event: session_state")
    done[idx] = time.perf_counter()


async def post_events(port, token, m, tag):
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    for i in range(m):
        body = f'{{"hook_event_name":"Stop","session_id":"{tag}-{i}"}}'.encode()
        writer.write(b"POST /events HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token.encode()
                     + b"\r\nContent-Type: application/json\r\nContent-Length: "
                     + str(len(body)).encode() + b"\r\n\r\n" + body)
    await writer.drain()
    got = 0
    buf = b""
    while got < m:
        chunk = await reader.read(65536)
        if not chunk:
            break
        buf += chunk
        got = buf.count(b"HTTP/1.1 204")
    writer.close()
    return got


async def main():
    port, token, n, m = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    streams = [await open_stream(port, token) for _ in range(n)]
    counts, done = [0] * n, [0.0] * n
    tasks = [asyncio.create_task(count_events(r, m, counts, i, done)) for i, (r, _) in enumerate(streams)]
    start = time.perf_counter()
    posted = await post_events(port, token, m, f"burst{int(start)}")
    try:
        await asyncio.wait_for(asyncio.gather(*tasks), timeout=20)
    except asyncio.TimeoutError:
        pass
    end = max(done) if all(done) else time.perf_counter()
    full = sum(1 for c in counts if c >= m)
    print(f"{n} streams, {posted} events posted: {full} streams got all {m}, "
          f"min {min(counts)} per stream, all delivered in {1000 * (end - start):.0f} ms")


asyncio.run(main())
