"""Test control: the request log, scripted replies and the /_test/ endpoints."""

import asyncio
import base64
import json

from aiohttp import web

from api import Refusal, refusal_reply
from ws import broadcast, drop_sessions, frame, send_all, send_fragmented_all

WS_SCRIPT_KEYS = {"reject", "close", "silent", "raw_frames", "no_ready", "times"}
SCRIPT_KEYS = {"route", "status", "body", "body_text", "headers", "delay_ms", "times", "skip"}


def _headers(request):
    headers = {}
    for name, value in request.headers.items():
        name = name.lower()
        headers[name] = f"{headers[name]}, {value}" if name in headers else value
    return headers


@web.middleware
async def record_and_script(request, handler):
    """Logs every request outside /_test/ and answers it from a script when one matches."""
    state = request.app["state"]
    if request.path.startswith("/_test/"):
        return await handler(request)
    body = await request.read()
    state.requests.append({
        "method": request.method,
        "path": request.raw_path,
        "headers": _headers(request),
        "body_b64": base64.b64encode(body).decode(),
    })
    script = state.take_script(f"{request.method} {request.raw_path.split('?', 1)[0]}")
    if script is not None:
        return await _scripted_reply(request, script)
    try:
        return await handler(request)
    except Refusal as refusal:
        return refusal_reply(refusal)


async def _scripted_reply(request, script):
    if script.get("delay_ms"):
        await asyncio.sleep(script["delay_ms"] / 1000)
    headers = dict(script.get("headers", {}))
    names = {k.lower(): k for k in headers}
    if "body_text" in script:
        body = script["body_text"].encode()
        default_type = "text/plain; charset=utf-8"
    elif "body" in script:
        body = json.dumps(script["body"], separators=(",", ":"), ensure_ascii=False).encode()
        default_type = "application/json"
    else:
        body, default_type = b"", None
    if "content-type" not in names and default_type is not None:
        headers["Content-Type"] = default_type
    if headers.get(names.get("transfer-encoding"), "").lower() == "chunked":
        # A reply without Content-Length.
        del headers[names["transfer-encoding"]]
        response = web.StreamResponse(status=script["status"], headers=headers)
        response.enable_chunked_encoding()
        await response.prepare(request)
        if body:
            await response.write(body)
        await response.write_eof()
        return response
    return web.Response(status=script["status"], body=body, headers=headers)


def _bad(message):
    return web.json_response({"error": "bad_request", "message": message}, status=400)


async def _object(request):
    try:
        body = json.loads(await request.read())
    except ValueError:
        return None
    return body if isinstance(body, dict) else None


async def get_requests(request):
    return web.json_response(request.app["state"].requests)


async def reset(request):
    request.app["state"].reset_records()
    return web.json_response({})


async def add_script(request):
    body = await _object(request)
    if body is None or not isinstance(body.get("route"), str):
        return _bad("a script needs a route")
    method, _, path = body["route"].partition(" ")
    if not method or not path.startswith("/") or "?" in path:
        return _bad('route must be "METHOD /path" without a query')
    unknown = set(body) - SCRIPT_KEYS
    if unknown:
        return _bad(f"unknown script keys {sorted(unknown)}")
    body.setdefault("status", 200)
    body.setdefault("times", 1)
    body.setdefault("skip", 0)
    request.app["state"].scripts.append(body)
    return web.json_response({})


async def add_ws_script(request):
    body = await _object(request)
    if body is None:
        return _bad("a WebSocket script is a JSON object")
    unknown = set(body) - WS_SCRIPT_KEYS
    if unknown:
        return _bad(f"unknown script keys {sorted(unknown)}")
    body.setdefault("times", 1)
    request.app["state"].ws_scripts.append(body)
    return web.json_response({})


async def ws_send(request):
    body = await _object(request)
    frames = body.get("frames") if body is not None else None
    if not isinstance(frames, list) or not all(isinstance(f, str) for f in frames):
        return _bad("frames must be a list of texts")
    count = await send_all(request.app["state"], frames)
    return web.json_response({"sessions": count})


async def ws_send_fragmented(request):
    body = await _object(request)
    if body is None:
        return _bad("a fragmented message is a JSON object")
    head, tail, fill = body.get("head", ""), body.get("tail", ""), body.get("fill", " ")
    size, frame_bytes = body.get("size"), body.get("frame_bytes")
    if not all(isinstance(t, str) for t in (head, tail, fill)) or len(fill.encode()) != 1:
        return _bad("head and tail must be texts and fill one ASCII character")
    head, tail = head.encode(), tail.encode()
    if not isinstance(size, int) or size < len(head) + len(tail) or size < 1:
        return _bad("size must hold head and tail")
    if not isinstance(frame_bytes, int) or frame_bytes < 1:
        return _bad("frame_bytes must be positive")
    payload = head + fill.encode() * (size - len(head) - len(tail)) + tail
    count = send_fragmented_all(request.app["state"], payload, frame_bytes)
    return web.json_response({"sessions": count})


async def ws_drop(request):
    body = await _object(request)
    user = body.get("user") if body is not None else None
    if not isinstance(user, int) or isinstance(user, bool):
        return _bad("user must be a user id")
    return web.json_response({"sessions": drop_sessions(request.app["state"], user)})


async def drop_before_echo(request):
    body = await _object(request)
    count = body.get("count") if body is not None else None
    if not isinstance(count, int) or isinstance(count, bool) or count < 0:
        return _bad("count must be a whole number")
    request.app["state"].drop_before_echo = count
    return web.json_response({})


async def ws_received(request):
    return web.json_response(request.app["state"].ws_received)


async def sessions(request):
    state = request.app["state"]
    return web.json_response([s.describe() for s in state.sessions.values()])


async def reports(request):
    return web.json_response(request.app["state"].reports)


async def voice_rooms(request):
    return web.json_response(request.app["state"].voice.describe())


async def stream(request):
    """Announces a user's live stream in a voice room (by default the user's own) with
    "stream_state", or its end with "live": false."""
    state = request.app["state"]
    body = await _object(request)
    user = body.get("user") if body is not None else None
    if not isinstance(user, int) or isinstance(user, bool):
        return _bad("user must be a user id")
    live = body.get("live", True)
    if not isinstance(live, bool):
        return _bad("live must be a boolean")
    if not live:
        state.streams.pop(user, None)
        await broadcast(state, frame("stream_state", {"user": user, "live": False}))
        return web.json_response({})
    title = body.get("title", "")
    cid = body.get("channel_id", state.voice.find(user)[0])
    if not isinstance(title, str) or not title:
        return _bad("title must be a non-empty text")
    channel = state.channel(cid) if isinstance(cid, int) and not isinstance(cid, bool) else None
    if channel is None or channel["kind"] != "voice":
        return _bad("the user is in no voice room and no voice channel_id was given")
    record = {"user": user, "channel_id": cid, "title": title, "viewers": []}
    state.streams[user] = record
    await broadcast(state, frame("stream_state", {"user": user, "channel_id": cid, "live": True,
                                                  "title": title}))
    return web.json_response(record)


async def put_dl(request):
    request.app["state"].dl[request.match_info["name"]] = await request.read()
    return web.json_response({})


def add_routes(app):
    app.router.add_get("/_test/requests", get_requests)
    app.router.add_post("/_test/reset", reset)
    app.router.add_post("/_test/script", add_script)
    app.router.add_post("/_test/ws", add_ws_script)
    app.router.add_post("/_test/ws_send", ws_send)
    app.router.add_post("/_test/ws_send_fragmented", ws_send_fragmented)
    app.router.add_post("/_test/ws_drop", ws_drop)
    app.router.add_post("/_test/drop_before_echo", drop_before_echo)
    app.router.add_get("/_test/ws_received", ws_received)
    app.router.add_get("/_test/sessions", sessions)
    app.router.add_get("/_test/voice", voice_rooms)
    app.router.add_post("/_test/stream", stream)
    app.router.add_get("/_test/reports", reports)
    app.router.add_put("/_test/dl/{name:.+}", put_dl)
