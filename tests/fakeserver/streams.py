"""Live streams: going live and ending from the client, who watches, and the relay of a
stream link's signalling between members of one voice room."""

import voice


def _record(state, user, cid, title):
    record = {"user": user, "channel_id": cid, "title": title, "viewers": []}
    state.streams[user] = record
    return record


async def announce(relay, state, record):
    await relay.broadcast(state, relay.frame("stream_state", {
        "user": record["user"], "channel_id": record["channel_id"], "live": True,
        "title": record["title"]}))


async def end(relay, state, user):
    state.streams.pop(user, None)
    await relay.broadcast(state, relay.frame("stream_state", {"user": user, "live": False}))


async def _to_user(relay, state, user_id, text):
    for s in list(state.sessions.values()):
        if s.user["id"] == user_id and not s.silent:
            await relay.send(s, text)


async def start(relay, state, session, d):
    title = voice._text(d, "title")
    if not title:
        raise voice.VoiceRefusal("empty_title", "a stream needs a title")
    cid, m = voice._in_voice(state, session)
    if m.id in state.streams:
        raise voice.VoiceRefusal("already_live", "you are already live")
    await announce(relay, state, _record(state, m.id, cid, title))


async def stop(relay, state, session, d):
    user = session.user["id"]
    if user in state.streams:
        await end(relay, state, user)


def _watched(state, session, d):
    """The stream of "streamer" when it is live in the sender's voice room, else None."""
    streamer = voice._int(d, "streamer")
    record = state.streams.get(streamer)
    cid, _ = state.voice.member_of(session)
    if record is None or cid is None or record["channel_id"] != cid:
        return None
    return record


async def _viewers_changed(relay, state, record, tag, viewer):
    await _to_user(relay, state, record["user"], relay.frame(tag, {"viewer": viewer}))
    await relay.broadcast(state, relay.frame("stream_viewers", {
        "streamer": record["user"], "viewers": list(record["viewers"])}))


async def watch(relay, state, session, d):
    record = _watched(state, session, d)
    viewer = session.user["id"]
    if record is None or viewer == record["user"]:
        return
    if viewer not in record["viewers"]:
        record["viewers"].append(viewer)
    await _viewers_changed(relay, state, record, "stream_watch", viewer)


async def leave(relay, state, session, d):
    record = _watched(state, session, d)
    viewer = session.user["id"]
    if record is None or viewer not in record["viewers"]:
        return
    record["viewers"].remove(viewer)
    await _viewers_changed(relay, state, record, "stream_leave", viewer)


def _signal(tag, *keys):
    async def relay_signal(relay, state, session, d):
        content = {"from": session.user["id"]}
        for key in keys:
            content[key] = voice._int(d, key) if key == "streamer" else voice._text(d, key)
        peer = voice._peer(state, session, d)
        if peer is not None:
            await relay.send(peer, relay.frame(tag, content))
    return relay_signal


HANDLERS = {
    "stream_start": start,
    "stream_stop": stop,
    "stream_watch": watch,
    "stream_leave": leave,
    "stream_offer": _signal("stream_offer", "sdp"),
    "stream_answer": _signal("stream_answer", "sdp"),
    "stream_ice": _signal("stream_ice", "streamer", "candidate"),
}
