"""Voice rooms: membership in join order, places held after a dropped session, mute and
deafen states, presence, and the relay of signalling between members of one room."""

import asyncio

DEFAULT_HOLD_S = 20.0


class Member:
    def __init__(self, user, session):
        self.user = user
        self.session = session  # None while the place is held for a resume
        self.muted = False
        self.deafened = False
        self.expiry = None  # the timer that ends a held place

    @property
    def id(self):
        return self.user["id"]


class VoiceRooms:
    """Rooms by channel id; each room is its members in join order."""

    def __init__(self, hold_s=DEFAULT_HOLD_S):
        self.hold_s = hold_s
        self.rooms = {}  # channel id -> [Member]

    def find(self, user_id):
        """(channel id, member) of a user's place, or (None, None)."""
        for cid, members in self.rooms.items():
            for m in members:
                if m.id == user_id:
                    return cid, m
        return None, None

    def member_of(self, session):
        """(channel id, member) when this session holds the user's place."""
        cid, m = self.find(session.user["id"])
        if m is None or m.session is not session:
            return None, None
        return cid, m

    def held_for(self, user_id):
        _, m = self.find(user_id)
        return m is not None and m.session is None

    def remove(self, cid, member):
        if member.expiry is not None:
            member.expiry.cancel()
            member.expiry = None
        members = self.rooms.get(cid, [])
        if member in members:
            members.remove(member)
        if not members:
            self.rooms.pop(cid, None)

    def roster(self, cid):
        members = self.rooms.get(cid, [])
        return {
            "channel_id": cid,
            "members": [m.id for m in members],
            "states": [{"user": m.id, "muted": m.muted, "deafened": m.deafened}
                       for m in members],
            "suspended": [m.id for m in members if m.session is None],
        }

    def listing(self):
        """The "voice" list of "ready"."""
        return [{"channel_id": r["channel_id"], "members": r["members"], "states": r["states"]}
                for r in (self.roster(cid) for cid in self.rooms)]

    def describe(self):
        return [self.roster(cid) for cid in self.rooms]


# Frames and their handlers. The ws module passes its frame and send helpers in, so this
# module does not import it.

class Relay:
    def __init__(self, frame, send, broadcast):
        self.frame = frame
        self.send = send
        self.broadcast = broadcast

    async def to_room(self, state, cid):
        text = self.frame("voice_roster", state.voice.roster(cid))
        for m in list(state.voice.rooms.get(cid, [])):
            if m.session is not None:
                await self.send(m.session, text)

    async def presence(self, state, user, online, voice_channel=None, skip=None):
        content = {"user": {"id": user["id"], "username": user["username"]}, "online": online}
        if voice_channel is not None:
            content["voice_channel"] = voice_channel
        text = self.frame("presence", content)
        for s in list(state.sessions.values()):
            if s is not skip and not s.silent:
                await self.send(s, text)


class VoiceRefusal(Exception):
    def __init__(self, code, message):
        super().__init__(message)
        self.code = code
        self.message = message


def _int(d, key):
    value = d[key]
    if not isinstance(value, int) or isinstance(value, bool):
        raise TypeError(f"{key} must be an integer")
    return value


def _text(d, key):
    value = d[key]
    if not isinstance(value, str):
        raise TypeError(f"{key} must be a string")
    return value


def _bool(d, key):
    value = d[key]
    if not isinstance(value, bool):
        raise TypeError(f"{key} must be a boolean")
    return value


def _in_voice(state, session):
    cid, m = state.voice.member_of(session)
    if m is None:
        raise VoiceRefusal("not_in_voice", "you are not in a voice channel")
    return cid, m


async def join(relay, state, session, d):
    cid = _int(d, "channel_id")
    resume = d.get("resume", False)
    if not isinstance(resume, bool):
        raise TypeError("resume must be a boolean")
    channel = state.channel(cid)
    if channel is None:
        raise VoiceRefusal("channel_not_found", "no such channel")
    if channel["kind"] != "voice":
        raise VoiceRefusal("not_voice_channel", "that is not a voice channel")
    rooms = state.voice
    user = session.user
    old_cid, old = rooms.find(user["id"])
    if old is not None and old_cid == cid and (old.session is session or resume):
        # The same place again: a repeated join, or a resume of a held (or taken) place.
        if old.expiry is not None:
            old.expiry.cancel()
            old.expiry = None
        old.session = session
    else:
        if old is not None:
            rooms.remove(old_cid, old)
            await relay.to_room(state, old_cid)
        rooms.rooms.setdefault(cid, []).append(Member(user, session))
    await relay.to_room(state, cid)
    await relay.presence(state, user, True, cid)


async def leave(relay, state, session, d):
    cid, m = state.voice.member_of(session)
    if m is None:
        return
    state.voice.remove(cid, m)
    await relay.to_room(state, cid)
    await relay.presence(state, session.user, True)


async def voice_state(relay, state, session, d):
    muted, deafened = _bool(d, "muted"), _bool(d, "deafened")
    _, m = _in_voice(state, session)
    m.muted, m.deafened = muted, deafened
    await relay.broadcast(state, relay.frame("voice_state", {
        "user": m.id, "muted": muted, "deafened": deafened}))


def _peer(state, session, d):
    """The addressed member's live session when it is in the sender's room, else None."""
    to = _int(d, "to")
    cid, _ = _in_voice(state, session)
    for m in state.voice.rooms.get(cid, []):
        if m.id == to and m.session is not None and m.session is not session:
            return m.session
    return None


def _signal(tag, key):
    async def relay_signal(relay, state, session, d):
        value = _text(d, key)
        peer = _peer(state, session, d)
        if peer is not None:
            await relay.send(peer, relay.frame(tag, {"from": session.user["id"], key: value}))
    return relay_signal


async def echo_blame(relay, state, session, d):
    peer = _peer(state, session, {"to": _int(d, "user")})
    if peer is not None:
        await relay.send(peer, relay.frame("echo_blamed", {"by": session.user["id"]}))


HANDLERS = {
    "voice_join": join,
    "voice_leave": leave,
    "voice_state": voice_state,
    "rtc_offer": _signal("rtc_offer", "sdp"),
    "rtc_answer": _signal("rtc_answer", "sdp"),
    "rtc_ice": _signal("rtc_ice", "candidate"),
    "echo_blame": echo_blame,
}


def session_opened(relay, state, session):
    """Presence for a user's first session (to the others); a task, so the caller's frames
    ("ready") go first."""
    user_id = session.user["id"]
    if any(s is not session and s.user["id"] == user_id for s in state.sessions.values()):
        return
    asyncio.ensure_future(relay.presence(state, session.user, True, skip=session))


def _online(state, user_id):
    return any(s.user["id"] == user_id for s in state.sessions.values())


def session_closed(relay, state, session):
    """Holds the session's voice place for a resume and tells the room; presence offline for
    the user's last session, unless its place is held: a user the server keeps in a room is
    not gone (offline then comes when the hold ends). Runs in the connection's finally, so
    sending is left to a task."""
    cid, m = state.voice.member_of(session)
    tasks = []
    if m is not None:
        m.session = None
        m.expiry = asyncio.get_running_loop().call_later(
            state.voice.hold_s, _end_hold, relay, state, cid, m)
        tasks.append(relay.to_room(state, cid))
    elif not _online(state, session.user["id"]):
        tasks.append(relay.presence(state, session.user, False))

    async def run():
        for t in tasks:
            await t
    if tasks:
        asyncio.ensure_future(run())


def _end_hold(relay, state, cid, member):
    member.expiry = None
    if member.session is not None:
        return
    state.voice.remove(cid, member)

    async def run():
        await relay.to_room(state, cid)
        if not _online(state, member.id):
            await relay.presence(state, member.user, False)
    asyncio.ensure_future(run())
