"""Tests of the loopback server, run against a real server process on an ephemeral port."""

import asyncio
import base64
import ctypes
import io
import json
import os
import signal
import socket
import ssl
import subprocess
import tempfile
import time
import unittest

import aiohttp
from yarl import URL

HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON = "/usr/bin/python3"


def _end_with_parent():
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


def start_server(folder, *extra):
    port_file = os.path.join(folder, "port")
    proc = subprocess.Popen([PYTHON, os.path.join(HERE, "server.py"), "--port-file", port_file,
                             *extra], preexec_fn=_end_with_parent)
    deadline = time.monotonic() + 90  # the heaviest suites start beside it
    while not os.path.exists(port_file):
        if proc.poll() is not None or time.monotonic() > deadline:
            proc.kill()
            proc.wait()
            raise RuntimeError("the server did not start")
        time.sleep(0.02)
    with open(port_file) as f:
        return proc, int(f.read())


def stop_server(proc):
    proc.terminate()
    try:
        return proc.wait(timeout=20)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        raise


class ServerCase(unittest.IsolatedAsyncioTestCase):
    """One server process per class; the request log and scripts are reset before each test."""

    tls_args = ()
    scheme = "http"
    extra_args = ()

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.proc, cls.port = start_server(cls.tmp.name, *cls.make_tls(cls.tmp.name),
                                          *cls.extra_args)

    @classmethod
    def make_tls(cls, folder):
        return ()

    @classmethod
    def tearDownClass(cls):
        stop_server(cls.proc)
        cls.tmp.cleanup()

    def ssl_context(self):
        return None

    async def asyncSetUp(self):
        self.http = aiohttp.ClientSession()
        self.base = f"{self.scheme}://127.0.0.1:{self.port}"
        self.sockets = []
        await self.call("POST", "/_test/reset")

    async def asyncTearDown(self):
        for ws in self.sockets:
            await ws.close()
        await self.http.close()
        await asyncio.sleep(0.05)  # lets the closed transports finish before the loop ends

    async def call(self, method, path, body=None, token=None, data=None, headers=None):
        """Gives (status, parsed JSON or text, response headers)."""
        headers = dict(headers or {})
        if token is not None:
            headers["authorization"] = f"Bearer {token}"
        if body is not None:
            data = json.dumps(body).encode()
            headers.setdefault("content-type", "application/json")
        url = URL(self.base + path, encoded=True)  # sent exactly as written
        async with self.http.request(method, url, data=data, headers=headers,
                                     ssl=self.ssl_context()) as r:
            raw = await r.read()
            try:
                value = json.loads(raw)
            except ValueError:
                value = raw.decode("utf-8", "replace")
            return r.status, value, r.headers

    async def login(self, username="demo", password="demo"):
        status, body, _ = await self.call("POST", "/login", {"username": username,
                                                             "password": password})
        self.assertEqual(status, 200, body)
        return body["token"]

    async def new_user(self, username):
        status, body, _ = await self.call("POST", "/register", {
            "invite_code": "x", "username": username, "password": "pw"})
        self.assertEqual(status, 200, body)
        return body["token"], body["user"]

    async def connect(self, token, autoping=True):
        ws = await self.http.ws_connect(
            self.base.replace("http", "ws", 1) + "/ws", ssl=self.ssl_context(),
            autoping=autoping, headers={"authorization": f"Bearer {token}",
                                        "x-zarnu-version": "0.108.0"})
        self.sockets.append(ws)
        return ws

    async def next_json(self, ws):
        msg = await ws.receive(timeout=30)  # a missing frame fails instead of hanging
        self.assertEqual(msg.type, aiohttp.WSMsgType.TEXT, msg)
        return json.loads(msg.data)

    async def connect_ready(self, token):
        ws = await self.connect(token)
        ready = await self.next_json(ws)
        self.assertEqual(ready["t"], "ready")
        return ws, ready["d"]

    async def next_tagged(self, ws, tag):
        """Skips frames (broadcasts from other tests' actions) until one with the tag."""
        while True:
            msg = await self.next_json(ws)
            if msg["t"] == tag:
                return msg

    async def handshake_status(self, token):
        """Status of a WebSocket handshake (sent by hand: aiohttp's ws_connect leaks the
        connection of a refused handshake)."""
        status, _, _ = await self.call("GET", "/ws", token=token, headers={
            "upgrade": "websocket", "connection": "Upgrade", "sec-websocket-version": "13",
            "sec-websocket-key": base64.b64encode(os.urandom(16)).decode()})
        return status

    async def wait_received(self, count):
        while True:
            _, frames, _ = await self.call("GET", "/_test/ws_received")
            if len(frames) >= count:
                return frames
            await asyncio.sleep(0.02)


class AccountsTest(ServerCase):
    async def test_login_and_register(self):
        await self.new_user("alice")
        cases = [
            ("demo user", "/login", {"username": "demo", "password": "demo"}, 200, None),
            ("registered user", "/login", {"username": "alice", "password": "pw"}, 200, None),
            ("wrong password", "/login", {"username": "demo", "password": "x"}, 401,
             "invalid_credentials"),
            ("unknown user", "/login", {"username": "nobody", "password": "x"}, 401,
             "invalid_credentials"),
            ("missing password", "/login", {"username": "demo"}, 400, "bad_request"),
            ("name taken", "/register",
             {"invite_code": "", "username": "alice", "password": "other"}, 409,
             "username_taken"),
            ("new name", "/register", {"invite_code": "", "username": "bob", "password": "b"},
             200, None),
        ]
        for name, path, body, status, code in cases:
            with self.subTest(name):
                got, reply, _ = await self.call("POST", path, body)
                self.assertEqual(got, status, reply)
                if code is None:
                    self.assertEqual(reply["user"]["username"], body["username"])
                    int(reply["token"], 16)
                else:
                    self.assertEqual(reply["error"], code)
                    self.assertIsInstance(reply["message"], str)

    async def test_each_login_gives_a_fresh_working_token(self):
        first, second = await self.login(), await self.login()
        self.assertNotEqual(first, second)
        for token in (first, second):
            status, _, _ = await self.call("GET", "/feedback", token=token)
            self.assertEqual(status, 200)

    async def test_tokens_are_checked_everywhere(self):
        routes = ["GET /feedback", "POST /feedback", "POST /feedback/1/vote", "POST /channels",
                  "PATCH /channels/1", "GET /channels/1/messages?limit=50", "PUT /profile",
                  "POST /reports", "POST /upload?name=a.png", "POST /debug/audio?reason=x"]
        for route in routes:
            method, path = route.split(" ")
            for token in (None, "0123abcd"):
                with self.subTest(route=route, token=token):
                    status, reply, _ = await self.call(method, path, {}, token=token)
                    self.assertEqual(status, 401)
                    self.assertEqual(reply["error"], "unauthorized")
        for token in ("", "0123abcd"):
            with self.subTest(ws_token=token):
                self.assertEqual(await self.handshake_status(token), 401)


class ControlTest(ServerCase):
    async def test_request_log(self):
        token = await self.login()
        await self.call("POST", "/upload?name=a+b%21.png", token=token, data=b"\x00\xffdata",
                        headers={"Content-Type": "image/png", "X-Custom": "Yes"})
        ws, _ = await self.connect_ready(token)
        await self.call("GET", "/_test/sessions")
        _, log, _ = await self.call("GET", "/_test/requests")
        self.assertEqual([(r["method"], r["path"]) for r in log],
                         [("POST", "/login"), ("POST", "/upload?name=a+b%21.png"),
                          ("GET", "/ws")])
        upload, handshake = log[1], log[2]
        self.assertEqual(base64.b64decode(upload["body_b64"]), b"\x00\xffdata")
        self.assertEqual(upload["headers"]["x-custom"], "Yes")
        self.assertEqual(upload["headers"]["content-type"], "image/png")
        self.assertEqual(handshake["headers"]["authorization"], f"Bearer {token}")
        self.assertEqual(handshake["headers"]["x-zarnu-version"], "0.108.0")
        self.assertEqual(handshake["body_b64"], "")

        await self.call("POST", "/_test/reset")
        _, log, _ = await self.call("GET", "/_test/requests")
        self.assertEqual(log, [])

    async def test_scripted_replies(self):
        token = await self.login()
        cases = [
            ("one text reply then normal",
             {"route": "GET /feedback", "status": 503, "body_text": "down",
              "headers": {"X-Reason": "test"}},
             [(503, "down")], "x-reason", "test"),
            ("twice with a JSON body, matched without the query",
             {"route": "GET /channels/1/messages", "status": 404,
              "body": {"error": "not_found", "message": "gone"}, "times": 2},
             [(404, {"error": "not_found", "message": "gone"})] * 2, "content-type",
             "application/json"),
            ("delayed",
             {"route": "POST /reports", "status": 201, "body": {"id": 77}, "delay_ms": 50},
             [(201, {"id": 77})], None, None),
            ("a route the server does not have",
             {"route": "GET /nowhere", "status": 200, "body_text": "here"},
             [(200, "here")], None, None),
        ]
        normal = {"GET /feedback": 200, "GET /channels/1/messages": 200, "POST /reports": 200,
                  "GET /nowhere": 404}
        for name, script, replies, header, value in cases:
            with self.subTest(name):
                status, _, _ = await self.call("POST", "/_test/script", script)
                self.assertEqual(status, 200)
                method, path = script["route"].split(" ")
                query = "?limit=50&before=9" if "messages" in path else ""
                for want_status, want_body in replies:
                    got_status, got_body, headers = await self.call(
                        method, path + query, {}, token=token)
                    self.assertEqual((got_status, got_body), (want_status, want_body))
                    if header:
                        self.assertTrue(headers[header].startswith(value))
                got_status, _, _ = await self.call(method, path + query, {}, token=token)
                self.assertEqual(got_status, normal[script["route"]])

    async def test_script_always_and_reset(self):
        await self.call("POST", "/_test/script",
                        {"route": "POST /login", "status": 500, "body_text": "", "times": 0})
        for _ in range(3):
            status, body, _ = await self.call("POST", "/login",
                                              {"username": "demo", "password": "demo"})
            self.assertEqual((status, body), (500, ""))
        await self.call("POST", "/_test/reset")
        await self.login()

    async def test_chunked_reply_has_no_length(self):
        await self.call("POST", "/_test/script", {
            "route": "GET /files/big", "status": 200, "body_text": "x" * 100000,
            "headers": {"Transfer-Encoding": "chunked", "Content-Type": "image/png"}})
        status, body, headers = await self.call("GET", "/files/big")
        self.assertEqual((status, len(body)), (200, 100000))
        self.assertNotIn("content-length", headers)
        self.assertEqual(headers["content-type"], "image/png")

    async def test_bad_scripts_are_refused(self):
        for script in ({"status": 200}, {"route": "GET"}, {"route": "GET /a?b=c"},
                       {"route": "GET /a", "stauts": 200}):
            with self.subTest(script=script):
                status, _, _ = await self.call("POST", "/_test/script", script)
                self.assertEqual(status, 400)
        status, _, _ = await self.call("POST", "/_test/ws", {"silnet": True})
        self.assertEqual(status, 400)


class WebSocketTest(ServerCase):
    async def test_ready_lists_channels_and_users(self):
        token = await self.login()
        other_token, other = await self.new_user("ready-user")
        ws, ready = await self.connect_ready(token)
        self.assertEqual(list(ready)[:4], ["proto_version", "me", "channels", "online"])
        self.assertEqual(ready["me"], {"id": 1, "username": "demo"})
        self.assertEqual([(c["name"], c["kind"]) for c in ready["channels"]][:2],
                         [("general", "text"), ("Lounge", "voice")])
        self.assertIn(other, ready["users"])
        self.assertIn(ready["me"], ready["online"])
        self.assertNotIn(other, ready["online"])

        _, ready2 = await self.connect_ready(other_token)
        self.assertIn(ready["me"], ready2["online"])
        _, sessions, _ = await self.call("GET", "/_test/sessions")
        self.assertEqual([(s["token"], s["user"]["id"], s["version"]) for s in sessions],
                         [(token, 1, "0.108.0"), (other_token, other["id"], "0.108.0")])

    async def test_msg_send_reaches_every_session(self):
        token = await self.login()
        other_token, _ = await self.new_user("chat-user")
        sender, _ = await self.connect_ready(token)
        listener, _ = await self.connect_ready(other_token)
        text = '{"t":"msg_send","d":{"channel_id":1,"content":"h\\u00e9llo"}}'
        await sender.send_str(text)
        for ws in (sender, listener):
            msg = await self.next_tagged(ws, "msg_new")
            self.assertEqual({k: msg["d"][k] for k in ("channel_id", "author_id", "author",
                                                       "content", "attachments")},
                             {"channel_id": 1, "author_id": 1, "author": "demo",
                              "content": "héllo", "attachments": []})
        frames = await self.wait_received(1)
        self.assertEqual([(f["token"], f["frame"]) for f in frames], [(token, text)])

    async def test_attachments_edit_delete_and_errors(self):
        token = await self.login()
        ws, _ = await self.connect_ready(token)
        _, att, _ = await self.call("POST", "/upload?name=p.png", token=token, data=b"png",
                                    headers={"content-type": "image/png"})
        await ws.send_json({"t": "msg_send", "d": {"channel_id": 1, "content": "",
                                                  "attachments": [att["id"]]}})
        msg = (await self.next_tagged(ws, "msg_new"))["d"]
        self.assertEqual(msg["attachments"], [att])
        await ws.send_json({"t": "msg_edit", "d": {"id": msg["id"], "content": "new"}})
        edited = (await self.next_tagged(ws, "msg_edited"))["d"]
        self.assertEqual((edited["id"], edited["channel_id"], edited["content"]),
                         (msg["id"], 1, "new"))
        await ws.send_json({"t": "msg_delete", "d": {"id": msg["id"]}})
        self.assertEqual((await self.next_tagged(ws, "msg_deleted"))["d"],
                         {"id": msg["id"], "channel_id": 1})
        for bad in ('{"t":"msg_send","d":{"channel_id":2,"content":"voice channel"}}',
                    '{"t":"msg_send","d":{"channel_id":1,"content":"x","attachments":["no"]}}',
                    '{"t":"msg_edit","d":{"id":999999,"content":"x"}}', "not json"):
            with self.subTest(frame=bad):
                await ws.send_str(bad)
                error = await self.next_tagged(ws, "error")
                self.assertEqual(error["d"]["code"], "bad_message")
        await ws.send_str('{"t":"voice_leave"}')
        frames = await self.wait_received(8)
        self.assertEqual(frames[-1]["frame"], '{"t":"voice_leave"}')

    async def test_history_pages(self):
        token = await self.login()
        _, channel, _ = await self.call("POST", "/channels", {"name": "history", "kind": "text"},
                                        token=token)
        ws, _ = await self.connect_ready(token)
        for i in range(55):
            await ws.send_json({"t": "msg_send", "d": {"channel_id": channel["id"],
                                                      "content": str(i)}})
        for _ in range(55):
            await self.next_tagged(ws, "msg_new")
        path = f"/channels/{channel['id']}/messages?limit=50"
        _, page, _ = await self.call("GET", path, token=token)
        self.assertEqual([m["content"] for m in page["messages"]], [str(i) for i in range(5, 55)])
        self.assertTrue(page["has_more"])
        oldest = page["messages"][0]["id"]
        _, page, _ = await self.call("GET", f"{path}&before={oldest}", token=token)
        self.assertEqual([m["content"] for m in page["messages"]], [str(i) for i in range(5)])
        self.assertFalse(page["has_more"])
        status, reply, _ = await self.call("GET", "/channels/99999/messages?limit=50",
                                           token=token)
        self.assertEqual((status, reply["error"]), (404, "not_found"))

    async def test_scripted_connections(self):
        token = await self.login()
        for status in (401, 403):
            with self.subTest(reject=status):
                await self.call("POST", "/_test/ws", {"reject": status, "times": 2})
                self.assertEqual(await self.handshake_status(token), status)
                self.assertEqual(await self.handshake_status(token), status)
                await self.connect_ready(token)

        with self.subTest("close after ready"):
            await self.call("POST", "/_test/ws", {"close": {"code": 4000, "reason": "bye"}})
            ws, _ = await self.connect_ready(token)
            msg = await ws.receive()
            self.assertEqual((msg.type, msg.data, msg.extra),
                             (aiohttp.WSMsgType.CLOSE, 4000, "bye"))

        frames = ["not json", '{"t":"echo_blamed","d":{"by":7}} trailing']
        with self.subTest("raw frames after ready"):
            await self.call("POST", "/_test/ws", {"raw_frames": frames})
            ws, _ = await self.connect_ready(token)
            self.assertEqual([(await ws.receive()).data for _ in frames], frames)

        with self.subTest("no ready"):
            await self.call("POST", "/_test/ws", {"no_ready": True, "raw_frames": ["first"]})
            ws = await self.connect(token)
            self.assertEqual((await ws.receive()).data, "first")

    async def test_silent_connection_sends_nothing_and_answers_no_ping(self):
        token = await self.login()
        await self.call("POST", "/_test/ws", {"silent": True})
        ws = await self.connect(token, autoping=False)
        await ws.ping()
        await ws.send_str('{"t":"msg_send","d":{"channel_id":1,"content":"ignored"}}')
        await self.wait_received(1)
        _, reply, _ = await self.call("POST", "/_test/ws_send", {"frames": ["only this"]})
        self.assertEqual(reply["sessions"], 1)
        msg = await ws.receive()
        self.assertEqual((msg.type, msg.data), (aiohttp.WSMsgType.TEXT, "only this"))

    async def test_ws_send_reaches_every_session_in_order(self):
        token = await self.login()
        sockets = [(await self.connect_ready(token))[0] for _ in range(2)]
        _, reply, _ = await self.call("POST", "/_test/ws_send", {"frames": ["a", "b"]})
        self.assertEqual(reply["sessions"], 2)
        for ws in sockets:
            self.assertEqual([(await ws.receive()).data for _ in range(2)], ["a", "b"])

    async def test_fragmented_message_arrives_in_frames(self):
        token = await self.login()
        reader, writer = await asyncio.open_connection("127.0.0.1", self.port)
        try:
            key = base64.b64encode(os.urandom(16)).decode()
            writer.write((f"GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                          f"Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                          f"Sec-WebSocket-Key: {key}\r\nAuthorization: Bearer {token}\r\n"
                          f"\r\n").encode())
            head = await reader.readuntil(b"\r\n\r\n")
            self.assertTrue(head.startswith(b"HTTP/1.1 101"), head)

            async def frame():
                first, second = await reader.readexactly(2)
                length = second & 0x7F
                if length >= 126:
                    length = int.from_bytes(await reader.readexactly(2 if length == 126 else 8),
                                            "big")
                return first >> 7, first & 0x0F, await reader.readexactly(length)

            self.assertEqual((await frame())[:2], (1, 0x1))  # ready
            _, reply, _ = await self.call("POST", "/_test/ws_send_fragmented", {
                "head": '{"t":"x","d":"', "fill": "y", "tail": '"}', "size": 100,
                "frame_bytes": 40})
            self.assertEqual(reply["sessions"], 1)
            frames = [await frame() for _ in range(3)]
            self.assertEqual([(fin, op, len(data)) for fin, op, data in frames],
                             [(0, 0x1, 40), (0, 0x0, 40), (1, 0x0, 20)])
            self.assertEqual(b"".join(data for _, _, data in frames),
                             b'{"t":"x","d":"' + b"y" * 84 + b'"}')

            for bad in ({"size": 1, "frame_bytes": 1, "head": "ab"},
                        {"size": 10, "frame_bytes": 0}, {"size": 10, "frame_bytes": 4,
                                                         "fill": "yy"}):
                with self.subTest(refused=bad):
                    status, _, _ = await self.call("POST", "/_test/ws_send_fragmented", bad)
                    self.assertEqual(status, 400)
        finally:
            writer.close()
            await writer.wait_closed()


class ApiTest(ServerCase):
    async def test_channels(self):
        token = await self.login()
        ws, _ = await self.connect_ready(token)
        status, music, _ = await self.call("POST", "/channels", {"name": "Music", "kind": "voice"},
                                           token=token)
        self.assertEqual(status, 200)
        self.assertEqual((music["name"], music["kind"]), ("Music", "voice"))
        self.assertEqual((await self.next_tagged(ws, "channel_created"))["d"], {"channel": music})

        status, renamed, _ = await self.call("PATCH", f"/channels/{music['id']}",
                                             {"name": "Tunes"}, token=token)
        self.assertEqual((status, renamed), (200, dict(music, name="Tunes")))
        self.assertEqual((await self.next_tagged(ws, "channel_renamed"))["d"],
                         {"id": music["id"], "name": "Tunes"})

        refusals = [
            ("POST", "/channels", {"name": "GENERAL", "kind": "text"}, 409, "channel_name_taken"),
            ("POST", "/channels", {"name": "x", "kind": "Text"}, 400, "bad_request"),
            ("PATCH", f"/channels/{music['id']}", {"name": "general"}, 409, "channel_name_taken"),
            ("PATCH", "/channels/99999", {"name": "y"}, 404, "not_found"),
        ]
        for method, path, body, status, code in refusals:
            with self.subTest(path=path, body=body):
                got, reply, _ = await self.call(method, path, body, token=token)
                self.assertEqual((got, reply["error"]), (status, code))
        _, ready = await self.connect_ready(token)
        self.assertIn(renamed, ready["channels"])

    async def test_profile(self):
        token = await self.login()
        ws, _ = await self.connect_ready(token)
        cases = [
            ({"avatar": None, "status": "hi"}, {"user": 1, "status": "hi"}),
            ({"avatar": "f1", "status": "", "accent": "#ff0000"},
             {"user": 1, "avatar": "f1", "status": "", "accent": "#ff0000"}),
        ]
        for body, profile in cases:
            with self.subTest(body=body):
                status, reply, _ = await self.call("PUT", "/profile", body, token=token)
                self.assertEqual((status, reply), (200, profile))
                self.assertEqual((await self.next_tagged(ws, "profile_updated"))["d"], profile)
        _, ready = await self.connect_ready(token)
        self.assertIn(cases[-1][1], ready["profiles"])

    async def test_feedback(self):
        author = await self.login()
        voter, _ = await self.new_user("voter")
        new = {"kind": "feature", "title": "Dark", "body": "please", "client_version": "0.108.0"}
        status, item, _ = await self.call("POST", "/feedback", new, token=author)
        self.assertEqual(status, 200)
        self.assertEqual(list(item), ["id", "author_id", "author", "kind", "title", "body",
                                      "client_version", "status", "votes", "voted",
                                      "created_at", "updated_at"])
        self.assertEqual((item["status"], item["votes"], item["voted"], item["author"]),
                         ("open", 0, False, "demo"))
        status, reply, _ = await self.call("POST", "/feedback", dict(new, kind="idea"),
                                           token=author)
        self.assertEqual((status, reply["error"]), (400, "bad_request"))

        for _ in range(2):
            _, voted, _ = await self.call("POST", f"/feedback/{item['id']}/vote", {}, token=voter)
            self.assertEqual((voted["votes"], voted["voted"]), (1, True))
        _, listing, _ = await self.call("GET", "/feedback", token=author)
        mine = [i for i in listing["items"] if i["id"] == item["id"]]
        self.assertEqual([(i["votes"], i["voted"]) for i in mine], [(1, False)])
        status, reply, _ = await self.call("POST", "/feedback/99999/vote", {}, token=voter)
        self.assertEqual((status, reply["error"]), (404, "not_found"))

    async def test_reports_and_debug_audio(self):
        token = await self.login()
        report = {"kind": "error", "client_version": "0.108.0", "os": "", "gpu": "",
                  "context": "t", "message": "m", "log": []}
        ids = [(await self.call("POST", "/reports", report, token=token))[1]["id"]
               for _ in range(2)]
        self.assertEqual(len(set(ids)), 2)
        _, kept, _ = await self.call("GET", "/_test/reports")
        self.assertEqual([r["report"] for r in kept if r["id"] in ids], [report, report])
        status, saved, _ = await self.call("POST", "/debug/audio?reason=echo", token=token,
                                           data=b"RIFF", headers={"content-type": "audio/wav"})
        self.assertEqual(status, 200)
        self.assertIsInstance(saved["name"], str)

    async def test_uploads_are_served_back(self):
        token = await self.login()
        png = b"\x89PNG\r\n\x1a\n\x00\x00\x00\x0dIHDR" + (300).to_bytes(4, "big") + \
            (200).to_bytes(4, "big") + b"\x08\x06\x00\x00\x00"
        gif = b"GIF89a" + (5).to_bytes(2, "little") + (4).to_bytes(2, "little") + b"\x00" * 8
        jpeg = b"\xff\xd8\xff\xe0\x00\x04ab\xff\xc0\x00\x11\x08" + (48).to_bytes(2, "big") + \
            (64).to_bytes(2, "big") + b"\x03" + b"\x00" * 9
        webp = b"RIFF\x00\x00\x00\x00WEBPVP8X\x0a\x00\x00\x00\x00\x00\x00\x00" + \
            (639).to_bytes(3, "little") + (479).to_bytes(3, "little")
        ogg = (b"OggS\x00\x02" + bytes(8) + bytes(12) + b"\x01\x13" +
               b"OpusHead\x01\x01" + (312).to_bytes(2, "little") + bytes(8) +
               b"OggS\x00\x04" + (312 + 72000).to_bytes(8, "little") + bytes(16))
        cases = [
            ("a b.png", "a+b.png", "image/png", png, (300, 200), None),
            ("g.gif", "g.gif", "image/gif", gif, (5, 4), None),
            ("j.jpg", "j.jpg", "image/jpeg", jpeg, (64, 48), None),
            ("w.webp", "w.webp", "image/webp", webp, (640, 480), None),
            ("voice-message.ogg", "voice-message.ogg", "audio/ogg", ogg, (0, 0), 1500),
        ]
        for name, query, mime, data, size, duration in cases:
            with self.subTest(name):
                status, att, _ = await self.call("POST", f"/upload?name={query}", token=token,
                                                 data=data, headers={"content-type": mime})
                self.assertEqual(status, 200, att)
                want = {"id": att["id"], "name": name, "mime": mime, "size": len(data),
                        "width": size[0], "height": size[1]}
                if duration is not None:
                    want["duration_ms"] = duration
                self.assertEqual(att, want)
                async with self.http.get(f"{self.base}/files/{att['id']}",
                                         ssl=self.ssl_context()) as r:
                    self.assertEqual((r.status, await r.read()), (200, data))
                    self.assertEqual(r.headers["content-length"], str(len(data)))
                    self.assertEqual(r.headers["content-type"], mime)

        refusals = [("text/plain", b"x", 415, "unsupported_media_type"),
                    ("image/png", b"x" * (8 * 1024 * 1024 + 1), 413, "too_large")]
        for mime, data, status, code in refusals:
            data = io.BytesIO(data)
            with self.subTest(code):
                got, reply, _ = await self.call("POST", "/upload?name=x", token=token, data=data,
                                                headers={"content-type": mime})
                self.assertEqual((got, reply["error"]), (status, code))
        status, _, _ = await self.call("GET", "/files/unknown")
        self.assertEqual(status, 404)

    async def test_dl_files(self):
        status, _, _ = await self.call("GET", "/dl/version.json")
        self.assertEqual(status, 404)
        manifest = json.dumps({"version": "0.109.0", "url": f"{self.base}/dl/zarnu-client"})
        exe = bytes(range(256)) * 10
        for name, data in (("version.json", manifest.encode()), ("zarnu-client", exe)):
            await self.call("PUT", f"/_test/dl/{name}", data=data)
        status, body, headers = await self.call("GET", "/dl/version.json")
        self.assertEqual((status, body, headers["content-type"]),
                         (200, json.loads(manifest), "application/json"))
        async with self.http.get(f"{self.base}/dl/zarnu-client", ssl=self.ssl_context()) as r:
            self.assertEqual((r.status, await r.read()), (200, exe))
            self.assertEqual(r.headers["content-length"], str(len(exe)))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class DemoTest(ServerCase):
    """--demo on a fixed --port: a second account and a conversation in #general."""

    @classmethod
    def setUpClass(cls):
        cls.fixed_port = free_port()
        cls.extra_args = ("--demo", "--port", str(cls.fixed_port))
        super().setUpClass()

    async def test_fixed_port(self):
        self.assertEqual(self.port, self.fixed_port)

    async def test_second_account_and_history(self):
        token = await self.login("robin", "robin")
        _, ready = await self.connect_ready(token)
        users = {u["username"]: u["id"] for u in ready["users"]}
        self.assertEqual(sorted(users), ["demo", "robin"])
        _, page, _ = await self.call("GET", "/channels/1/messages?limit=100", token=token)
        messages = page["messages"]
        self.assertFalse(page["has_more"])
        self.assertGreaterEqual(len(messages), 3)
        self.assertEqual({m["author"] for m in messages}, {"demo", "robin"})
        for m in messages:
            self.assertEqual((m["channel_id"], m["author_id"], m["attachments"]),
                             (1, users[m["author"]], []))
            self.assertTrue(m["content"])
        self.assertEqual(sorted(messages, key=lambda m: m["id"]), messages)
        times = [m["created_at"] for m in messages]
        self.assertEqual(sorted(times), times)
        self.assertLess(times[-1], time.time() * 1000)
        # The demo account still logs in with its password.
        await self.login()


class LifecycleTest(unittest.IsolatedAsyncioTestCase):
    async def test_port_file_and_sigterm_with_open_sessions(self):
        with tempfile.TemporaryDirectory() as folder:
            proc, port = start_server(folder)
            try:
                self.assertEqual(os.listdir(folder), ["port"])
                async with aiohttp.ClientSession() as http:
                    base = f"http://127.0.0.1:{port}"
                    async with http.post(f"{base}/login",
                                         json={"username": "demo", "password": "demo"}) as r:
                        token = (await r.json())["token"]
                    await http.post(f"{base}/_test/ws", json={"silent": True})
                    silent = await http.ws_connect(f"{base}/ws", autoping=False,
                                                   headers={"authorization": f"Bearer {token}"})
                    normal = await http.ws_connect(f"{base}/ws",
                                                   headers={"authorization": f"Bearer {token}"})
                    proc.send_signal(signal.SIGTERM)
                    self.assertEqual(await asyncio.to_thread(proc.wait), 0)
                    for ws in (silent, normal):
                        while not ws.closed:
                            await ws.receive()
            finally:
                if proc.poll() is None:
                    proc.kill()
                    proc.wait()


class TlsTest(ApiTest):
    """The same API over HTTPS and WSS, and the refusal of a certificate from another CA."""

    scheme = "https"

    @classmethod
    def make_tls(cls, folder):
        subprocess.run([os.path.join(HERE, "make_test_ca.sh"), folder], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return ("--tls-cert", os.path.join(folder, "server.pem"),
                "--tls-key", os.path.join(folder, "server.key"))

    def ssl_context(self, ca="ca.pem"):
        return ssl.create_default_context(cafile=os.path.join(self.tmp.name, ca))

    async def test_certificate_names_and_refusals(self):
        # A bare system may have no hosts file, so "localhost" is tried only where it
        # resolves; the certificate names both.
        try:
            socket.getaddrinfo("localhost", self.port)
            hosts = ("localhost", "127.0.0.1")
        except socket.gaierror:
            hosts = ("127.0.0.1",)
        for host in hosts:
            with self.subTest(host=host):
                async with self.http.get(f"https://{host}:{self.port}/dl/none",
                                         ssl=self.ssl_context()) as r:
                    self.assertEqual(r.status, 404)
        with self.assertRaises(aiohttp.ClientConnectorCertificateError):
            await self.http.get(f"https://127.0.0.1:{self.port}/dl/none",
                                ssl=self.ssl_context("other-ca.pem"))
        with self.assertRaises(aiohttp.ClientError):
            await self.http.get(f"http://127.0.0.1:{self.port}/dl/none")

    async def test_wss_ready(self):
        ws, ready = await self.connect_ready(await self.login())
        self.assertEqual(ready["me"]["username"], "demo")


if __name__ == "__main__":
    unittest.main()
