"""The WebSocket at /ws: handshake checks, "ready", chat messages and scripted behaviour."""

import json

from aiohttp import WSMsgType, web

import streams
import voice
from state import Session, now_ms, public_user

UPLOAD_TYPES = ["image/png", "image/jpeg", "image/gif", "image/webp", "audio/ogg"]


def frame(tag, content=None):
    msg = {"t": tag}
    if content is not None:
        msg["d"] = content
    return json.dumps(msg, separators=(",", ":"), ensure_ascii=False)


async def broadcast(state, text):
    """Sends one frame to every open session that is not scripted silent."""
    for session in list(state.sessions.values()):
        if not session.silent:
            await _send(session, text)


async def send_all(state, texts):
    """Sends frames to every open session, silent ones included; gives the count reached."""
    sessions = list(state.sessions.values())
    for session in sessions:
        for text in texts:
            await _send(session, text)
    return len(sessions)


def _frame_header(opcode, fin, length):
    first = (0x80 if fin else 0) | opcode
    if length < 126:
        return bytes([first, length])
    if length < 1 << 16:
        return bytes([first, 126]) + length.to_bytes(2, "big")
    return bytes([first, 127]) + length.to_bytes(8, "big")


def send_fragmented_all(state, payload, frame_bytes):
    """Sends one text message as frames of at most frame_bytes to every open session, silent
    ones included, written straight to the transport (aiohttp sends a message as one frame);
    gives the count reached."""
    sessions = list(state.sessions.values())
    view = memoryview(payload)
    for session in sessions:
        transport = session.transport
        if transport is None or transport.is_closing():
            continue
        for at in range(0, len(payload), frame_bytes):
            chunk = view[at:at + frame_bytes]
            transport.write(_frame_header(0x1 if at == 0 else 0x0,
                                          at + frame_bytes >= len(payload), len(chunk)))
            transport.write(chunk)
    return len(sessions)


def drop_sessions(state, user_id):
    """Cuts every open session of a user as a lost network would: the transport is aborted,
    no close frame is sent. Gives the count cut."""
    dropped = 0
    for session in list(state.sessions.values()):
        if session.user["id"] != user_id:
            continue
        transport = session.transport
        if transport is not None and not transport.is_closing():
            transport.abort()
            dropped += 1
    return dropped


async def _send(session, text):
    try:
        await session.ws.send_str(text)
    except (ConnectionError, RuntimeError):
        pass


def bearer_token(request):
    value = request.headers.get("authorization", "")
    return value[len("Bearer "):] if value.startswith("Bearer ") else None


def ready_content(state, user):
    online_ids = {s.user["id"] for s in state.sessions.values()} | {user["id"]}
    users = [public_user(u) for u in state.users.values()]
    return {
        "proto_version": 2,
        "me": public_user(user),
        "channels": state.channels,
        "online": [u for u in users if u["id"] in online_ids],
        "users": users,
        "voice": state.voice.listing(),
        "streams": list(state.streams.values()),
        "ice": state.ice,
        "upload_types": UPLOAD_TYPES,
        "message_edits": True,
        "profiles": list(state.profiles.values()),
        "voice_resume": state.voice.held_for(user["id"]),
        "debug_audio": True,
    }


async def handle_ws(request):
    state = request.app["state"]
    script = state.peek_ws_script()
    if script is not None and "reject" in script:
        state.take_ws_script()
        return web.Response(status=script["reject"], text="refused by test script")
    token = bearer_token(request)
    user = state.user_for_token(token) if token is not None else None
    if user is None:
        return web.Response(status=401, text="missing or unknown session token")
    script = state.take_ws_script() or {}

    silent = bool(script.get("silent"))
    ws = web.WebSocketResponse(autoping=not silent, heartbeat=None, compress=False,
                               max_msg_size=64 * 1024 * 1024, timeout=2.0)
    await ws.prepare(request)
    sid = state.next_id("session")
    session = Session(sid, token, user, request.headers.get("x-zarnu-version"), ws,
                      request.transport, silent)

    # Listed before "ready" is written (no other task runs in between), so that a test
    # control call made once the client has "ready" reaches this session.
    state.sessions[sid] = session
    try:
        if not silent:
            if not script.get("no_ready"):
                await ws.send_str(frame("ready", ready_content(state, user)))
            voice.session_opened(_RELAY, state, session)
            for text in script.get("raw_frames", []):
                await ws.send_str(text)
            if "close" in script:
                close = script["close"]
                await ws.close(code=close.get("code", 1000),
                               message=close.get("reason", "").encode())
                return ws

        async for msg in ws:
            if msg.type == WSMsgType.TEXT:
                state.ws_received.append({"session": sid, "token": token, "frame": msg.data})
                if not silent:
                    await _on_client_frame(state, session, msg.data)
            elif msg.type == WSMsgType.ERROR:
                break
    finally:
        state.sessions.pop(sid, None)
        voice.session_closed(_RELAY, state, session)
    return ws


async def _on_client_frame(state, session, text):
    try:
        msg = json.loads(text)
        tag = msg["t"]
        content = msg.get("d")
        handler = _HANDLERS.get(tag)
        if handler is not None:
            await handler(state, session, content)
        elif tag in voice.HANDLERS:
            await voice.HANDLERS[tag](_RELAY, state, session, content or {})
        elif tag in streams.HANDLERS:
            await streams.HANDLERS[tag](_RELAY, state, session, content or {})
        # Other messages are only recorded.
    except voice.VoiceRefusal as refusal:
        await _send(session, frame("error", {"code": refusal.code, "message": refusal.message}))
    except (ValueError, KeyError, TypeError, AttributeError) as e:
        await _send(session, frame("error", {"code": "bad_message", "message": str(e)}))


async def _msg_send(state, session, d):
    channel = state.channel(d["channel_id"])
    if channel is None or channel["kind"] != "text":
        raise KeyError("no such text channel")
    content = d["content"]
    if not isinstance(content, str):
        raise TypeError("content must be a string")
    attachments = []
    for aid in d.get("attachments", []):
        if aid not in state.files:
            raise KeyError(f"unknown attachment {aid}")
        attachments.append(state.files[aid][0])
    user = session.user
    message = {
        "id": state.next_id("message"),
        "channel_id": channel["id"],
        "author_id": user["id"],
        "author": user["username"],
        "content": content,
        "created_at": now_ms(),
        "attachments": attachments,
    }
    state.messages.append(message)
    if state.drop_before_echo > 0:
        # Stored, but the link is lost before anyone hears of it.
        state.drop_before_echo -= 1
        drop_sessions(state, user["id"])
        return
    await broadcast(state, frame("msg_new", message))


def _own_message(state, session, mid):
    message = state.message(mid)
    if message is None or message["author_id"] != session.user["id"]:
        raise KeyError("no such message of yours")
    return message


async def _msg_edit(state, session, d):
    message = _own_message(state, session, d["id"])
    message["content"] = d["content"]
    message["edited_at"] = now_ms()
    await broadcast(state, frame("msg_edited", {
        "id": message["id"], "channel_id": message["channel_id"],
        "content": message["content"], "edited_at": message["edited_at"]}))


async def _msg_delete(state, session, d):
    message = _own_message(state, session, d["id"])
    state.messages.remove(message)
    await broadcast(state, frame("msg_deleted", {
        "id": message["id"], "channel_id": message["channel_id"]}))


_RELAY = voice.Relay(frame, _send, broadcast)
_HANDLERS = {"msg_send": _msg_send, "msg_edit": _msg_edit, "msg_delete": _msg_delete}
