"""In-memory state of the loopback server: accounts, chat data, files and test records."""

import secrets
import time

from voice import VoiceRooms


# The second account of --demo (its password is its name) and its history in #general.
DEMO_PEER = "robin"
DEMO_HISTORY = [
    ("robin", "Morning! Is the new build out yet?"),
    ("demo", "It is, I'm trying it now."),
    ("robin", "Voice works for me in the Lounge."),
    ("demo", "Great, I'll join in a minute."),
    ("robin", "See you there."),
]


def now_ms():
    return int(time.time() * 1000)


class Session:
    """One open WebSocket connection."""

    def __init__(self, sid, token, user, version, ws, transport, silent):
        self.id = sid
        self.token = token
        self.user = user
        self.version = version
        self.ws = ws
        self.transport = transport
        self.silent = silent

    def describe(self):
        return {
            "id": self.id,
            "token": self.token,
            "user": public_user(self.user),
            "version": self.version,
            "silent": self.silent,
        }


def ascii_fold(text):
    return "".join(ch.lower() if "A" <= ch <= "Z" else ch for ch in text)


def public_user(user):
    return {"id": user["id"], "username": user["username"]}


class State:
    def __init__(self):
        self.users = {}  # user name -> {"id", "username", "password"}
        self.tokens = {}  # token -> user name
        self.channels = [
            {"id": 1, "name": "general", "kind": "text", "position": 0},
            {"id": 2, "name": "Lounge", "kind": "voice", "position": 1},
        ]
        self.messages = []  # every chat message, oldest first
        self.profiles = {}  # user id -> Profile record
        self.feedback = []  # (record without "voted", set of voter ids)
        self.reports = []
        self.debug_audio = []
        self.files = {}  # attachment id -> (Attachment record, bytes)
        self.dl = {}  # file name under /dl/ -> bytes
        self.sessions = {}  # session id -> Session
        self.voice = VoiceRooms()
        self.streams = {}  # user id -> LiveStream record, as test control announced it
        self.ice = []  # the "ice" list of "ready"
        self.drop_before_echo = 0  # the next n messages are stored, then the link is cut
        self._next = {"channel": len(self.channels)}
        self.reset_records()
        self.register("demo", "demo")

    def seed_demo(self):
        """A second account and a short conversation in #general, a minute apart, the last
        one a minute ago."""
        robin = self.register(DEMO_PEER, DEMO_PEER)
        demo = self.users["demo"]
        start = now_ms() - len(DEMO_HISTORY) * 60_000
        for i, (author, content) in enumerate(DEMO_HISTORY):
            user = demo if author == "demo" else robin
            self.messages.append({
                "id": self.next_id("message"),
                "channel_id": 1,
                "author_id": user["id"],
                "author": user["username"],
                "content": content,
                "created_at": start + i * 60_000,
                "attachments": [],
            })

    def reset_records(self):
        self.requests = []
        self.scripts = []
        self.ws_scripts = []
        self.ws_received = []

    def next_id(self, kind):
        value = self._next.get(kind, 0) + 1
        self._next[kind] = value
        return value

    # Accounts

    def register(self, username, password):
        if username in self.users:
            return None
        user = {"id": self.next_id("user"), "username": username, "password": password}
        self.users[username] = user
        return user

    def login(self, username, password):
        user = self.users.get(username)
        if user is None or user["password"] != password:
            return None
        token = secrets.token_hex(16)
        self.tokens[token] = username
        return token

    def user_for_token(self, token):
        name = self.tokens.get(token)
        return self.users.get(name) if name is not None else None

    # Channels and messages

    def channel(self, cid):
        return next((c for c in self.channels if c["id"] == cid), None)

    def channel_named(self, name, skip=None):
        folded = ascii_fold(name)
        for c in self.channels:
            if c["id"] != skip and ascii_fold(c["name"]) == folded:
                return c
        return None

    def message(self, mid):
        return next((m for m in self.messages if m["id"] == mid), None)

    def history(self, cid, limit, before):
        older = [m for m in self.messages
                 if m["channel_id"] == cid and (before is None or m["id"] < before)]
        page = older[-limit:] if limit > 0 else []
        return page, len(older) > len(page)

    # Scripts

    def take_script(self, route):
        for i, script in enumerate(self.scripts):
            if script["route"] == route:
                # "skip": that many matching requests pass to the real handler first.
                if script.get("skip", 0) > 0:
                    script["skip"] -= 1
                    return None
                if script["times"] > 0:
                    script["times"] -= 1
                    if script["times"] == 0:
                        del self.scripts[i]
                return script
        return None

    def peek_ws_script(self):
        return self.ws_scripts[0] if self.ws_scripts else None

    def take_ws_script(self):
        if not self.ws_scripts:
            return None
        script = self.ws_scripts[0]
        if script["times"] > 0:
            script["times"] -= 1
            if script["times"] == 0:
                self.ws_scripts.pop(0)
        return script
