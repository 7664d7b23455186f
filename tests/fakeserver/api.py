"""The HTTP API: accounts, history, channels, profile, feedback, reports, files and /dl/."""

import os
import json
import secrets

from aiohttp import web

from media import ogg_opus_duration_ms, picture_size
from state import now_ms, public_user
from ws import UPLOAD_TYPES, bearer_token, broadcast, frame

MAX_UPLOAD = 8 * 1024 * 1024
MAX_CHANNELS = 64
HISTORY_LIMIT = 100


class Refusal(Exception):
    def __init__(self, status, code, message):
        super().__init__(message)
        self.status = status
        self.code = code
        self.message = message


def reply(value, status=200):
    return web.json_response(value, status=status,
                             dumps=lambda v: json.dumps(v, separators=(",", ":"),
                                                        ensure_ascii=False))


def refusal_reply(refusal):
    return reply({"error": refusal.code, "message": refusal.message}, refusal.status)


def _user(request):
    token = bearer_token(request)
    user = request.app["state"].user_for_token(token) if token is not None else None
    if user is None:
        raise Refusal(401, "unauthorized", "missing or unknown session token")
    return user


async def _json(request):
    try:
        body = json.loads(await request.read())
    except ValueError:
        raise Refusal(400, "bad_request", "the body is not JSON")
    if not isinstance(body, dict):
        raise Refusal(400, "bad_request", "the body is not a JSON object")
    return body


def _field(body, key, kind=str):
    value = body.get(key)
    if not isinstance(value, kind):
        raise Refusal(400, "bad_request", f"missing or invalid field {key}")
    return value


def _int_param(request, key):
    text = request.match_info.get(key) or request.query.get(key)
    if text is None:
        return None
    try:
        return int(text)
    except ValueError:
        raise Refusal(400, "bad_request", f"{key} is not a number")


# Accounts

async def login(request):
    state = request.app["state"]
    body = await _json(request)
    username, password = _field(body, "username"), _field(body, "password")
    token = state.login(username, password)
    if token is None:
        raise Refusal(401, "invalid_credentials", "wrong user name or password")
    return reply({"token": token, "user": public_user(state.users[username])})


async def register(request):
    state = request.app["state"]
    body = await _json(request)
    username, password = _field(body, "username"), _field(body, "password")
    if not username:
        raise Refusal(400, "bad_request", "the user name is empty")
    if state.register(username, password) is None:
        raise Refusal(409, "username_taken", "that user name is taken")
    token = state.login(username, password)
    return reply({"token": token, "user": public_user(state.users[username])})


# Channels and history

async def history(request):
    state = request.app["state"]
    _user(request)
    cid = _int_param(request, "id")
    if state.channel(cid) is None:
        raise Refusal(404, "not_found", "no such channel")
    limit = _int_param(request, "limit")
    limit = 50 if limit is None else max(0, min(limit, HISTORY_LIMIT))
    page, has_more = state.history(cid, limit, _int_param(request, "before"))
    return reply({"messages": page, "has_more": has_more})


def _channel_name(state, body, skip=None):
    name = _field(body, "name").strip()
    if not name:
        raise Refusal(400, "bad_request", "the name is empty")
    if state.channel_named(name, skip) is not None:
        raise Refusal(409, "channel_name_taken", "another channel already has that name")
    return name


async def create_channel(request):
    state = request.app["state"]
    _user(request)
    body = await _json(request)
    kind = _field(body, "kind")
    if kind not in ("text", "voice"):
        raise Refusal(400, "bad_request", "kind must be text or voice")
    name = _channel_name(state, body)
    if len(state.channels) >= MAX_CHANNELS:
        raise Refusal(400, "too_many_channels", "the server has as many channels as it can take")
    channel = {"id": state.next_id("channel"), "name": name, "kind": kind,
               "position": max((c["position"] for c in state.channels), default=-1) + 1}
    state.channels.append(channel)
    await broadcast(state, frame("channel_created", {"channel": channel}))
    return reply(channel)


async def rename_channel(request):
    state = request.app["state"]
    _user(request)
    channel = state.channel(_int_param(request, "id"))
    if channel is None:
        raise Refusal(404, "not_found", "no such channel")
    channel["name"] = _channel_name(state, await _json(request), skip=channel["id"])
    await broadcast(state, frame("channel_renamed", {"id": channel["id"], "name": channel["name"]}))
    return reply(channel)


# Profile

async def update_profile(request):
    state = request.app["state"]
    user = _user(request)
    body = await _json(request)
    profile = {"user": user["id"]}
    avatar = body.get("avatar")
    if avatar is not None:
        profile["avatar"] = _field(body, "avatar")
    profile["status"] = _field(body, "status")
    if "accent" in body:
        profile["accent"] = _field(body, "accent")
    state.profiles[user["id"]] = profile
    await broadcast(state, frame("profile_updated", profile))
    return reply(profile)


# Feedback

def _feedback_view(item, voters, user):
    return dict(item, votes=len(voters), voted=user["id"] in voters)


async def list_feedback(request):
    state = request.app["state"]
    user = _user(request)
    return reply({"items": [_feedback_view(i, v, user) for i, v in state.feedback]})


async def post_feedback(request):
    state = request.app["state"]
    user = _user(request)
    body = await _json(request)
    kind = _field(body, "kind")
    if kind not in ("bug", "feature"):
        raise Refusal(400, "bad_request", "kind must be bug or feature")
    at = now_ms()
    item = {"id": state.next_id("feedback"), "author_id": user["id"], "author": user["username"],
            "kind": kind, "title": _field(body, "title"), "body": _field(body, "body"),
            "client_version": _field(body, "client_version"), "status": "open",
            "votes": 0, "voted": False, "created_at": at, "updated_at": at}
    state.feedback.append((item, set()))
    return reply(_feedback_view(item, set(), user))


async def vote_feedback(request):
    state = request.app["state"]
    user = _user(request)
    await _json(request)
    fid = _int_param(request, "id")
    for item, voters in state.feedback:
        if item["id"] == fid:
            if user["id"] not in voters:
                voters.add(user["id"])
                item["updated_at"] = now_ms()
            return reply(_feedback_view(item, voters, user))
    raise Refusal(404, "not_found", "no such feedback item")


# Reports and audio debug recordings

async def post_report(request):
    state = request.app["state"]
    user = _user(request)
    body = await _json(request)
    rid = state.next_id("report")
    state.reports.append({"id": rid, "user": user["id"], "report": body})
    return reply({"id": rid})


async def debug_audio(request):
    state = request.app["state"]
    user = _user(request)
    data = await request.read()
    name = f"debug-audio-{state.next_id('debug_audio')}.wav"
    state.debug_audio.append({"name": name, "user": user["id"],
                              "reason": request.query.get("reason", ""), "size": len(data)})
    # A benchmark's look at what a client's echo control heard.
    keep = os.environ.get("FAKESERVER_KEEP_DEBUG_AUDIO")
    if keep:
        with open(os.path.join(keep, f"user{user['id']}-{name}"), "wb") as f:
            f.write(data)
    return reply({"name": name})


# Files

async def upload(request):
    state = request.app["state"]
    _user(request)
    data = await request.read()
    mime = request.headers.get("content-type", "").split(";")[0].strip()
    if len(data) > MAX_UPLOAD:
        raise Refusal(413, "too_large", "the file is larger than 8 MB")
    if mime not in UPLOAD_TYPES:
        raise Refusal(415, "unsupported_media_type", f"uploads of {mime or 'unknown type'} are not accepted")
    width, height = picture_size(data)
    record = {"id": secrets.token_hex(8), "name": request.query.get("name", ""), "mime": mime,
              "size": len(data), "width": width, "height": height}
    if mime == "audio/ogg":
        duration = ogg_opus_duration_ms(data)
        if duration is not None:
            record["duration_ms"] = duration
    state.files[record["id"]] = (record, data)
    return reply(record)


async def get_file(request):
    entry = request.app["state"].files.get(request.match_info["id"])
    if entry is None:
        return web.Response(status=404, text="no such file")
    return web.Response(body=entry[1], content_type=entry[0]["mime"])


async def get_dl(request):
    name = request.match_info["name"]
    data = request.app["state"].dl.get(name)
    if data is None:
        return web.Response(status=404, text="not found")
    kind = "application/json" if name.endswith(".json") else "application/octet-stream"
    return web.Response(body=data, content_type=kind)


def add_routes(app):
    app.router.add_post("/login", login)
    app.router.add_post("/register", register)
    app.router.add_get("/channels/{id}/messages", history)
    app.router.add_post("/channels", create_channel)
    app.router.add_patch("/channels/{id}", rename_channel)
    app.router.add_put("/profile", update_profile)
    app.router.add_get("/feedback", list_feedback)
    app.router.add_post("/feedback", post_feedback)
    app.router.add_post("/feedback/{id}/vote", vote_feedback)
    app.router.add_post("/reports", post_report)
    app.router.add_post("/debug/audio", debug_audio)
    app.router.add_post("/upload", upload)
    app.router.add_get("/files/{id}", get_file)
    app.router.add_get("/dl/{name:.+}", get_dl)
