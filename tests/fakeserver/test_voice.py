"""Voice rooms of the loopback server: rosters, states, signalling relay, held places,
presence and the ICE list of "ready"."""

import asyncio
import itertools
import json
import unittest

import aiohttp

from test_server import ServerCase

HOLD_S = 0.5
ICE = [{"urls": ["stun:127.0.0.1:3478"]},
       {"urls": ["turn:127.0.0.1:3478?transport=udp"], "username": "zarnu",
        "credential": "secret"}]
_names = itertools.count(1)


class VoiceCase(ServerCase):
    extra_args = ("--voice-hold", str(HOLD_S), "--ice", json.dumps(ICE))

    async def member(self, prefix="v"):
        """A new user with an open session: (token, user, ws)."""
        token, user = await self.new_user(f"{prefix}{next(_names)}")
        ws, _ = await self.connect_ready(token)
        return token, user, ws

    async def room(self):
        """A voice channel of its own, so that places held by other tests do not show."""
        _, channel, _ = await self.call("POST", "/channels",
                                        {"name": f"room{next(_names)}", "kind": "voice"},
                                        token=await self.login())
        return channel["id"]

    async def join(self, ws, cid, **extra):
        await ws.send_json({"t": "voice_join", "d": {"channel_id": cid, **extra}})

    async def roster(self, ws, cid):
        while True:
            msg = await self.next_tagged(ws, "voice_roster")
            if msg["d"]["channel_id"] == cid:
                return msg["d"]

    async def until_mark(self, ws):
        """The frames before a marker sent to every session by the control endpoint, so a
        test can see that something did not arrive."""
        mark = f"mark{next(_names)}"
        await self.call("POST", "/_test/ws_send", {"frames": [mark]})
        seen = []
        while True:
            msg = await ws.receive(timeout=30)
            if msg.data == mark:
                return seen
            if not msg.data.startswith("mark"):  # an earlier marker for another socket
                seen.append(json.loads(msg.data))


class VoiceRoomTest(VoiceCase):
    async def test_rosters_in_join_order_with_states(self):
        cid = await self.room()
        people = [await self.member() for _ in range(3)]
        ids = [u["id"] for _, u, _ in people]
        for i, (_, _, ws) in enumerate(people):
            await self.join(ws, cid)
            for _, _, earlier in people[:i + 1]:
                roster = await self.roster(earlier, cid)
                self.assertEqual(roster["members"], ids[:i + 1])
        self.assertEqual(roster["suspended"], [])
        self.assertEqual(roster["states"], [{"user": u, "muted": False, "deafened": False}
                                            for u in ids])

        await people[1][2].send_json({"t": "voice_state",
                                      "d": {"muted": True, "deafened": False}})
        for _, _, ws in people:
            state = await self.next_tagged(ws, "voice_state")
            self.assertEqual(state["d"], {"user": ids[1], "muted": True, "deafened": False})

        # Leaving: the others get the roster without the leaver, who gets none.
        await people[0][2].send_json({"t": "voice_leave"})
        for _, _, ws in people[1:]:
            roster = await self.roster(ws, cid)
            self.assertEqual(roster["members"], ids[1:])
            self.assertEqual(roster["states"][0], {"user": ids[1], "muted": True,
                                                   "deafened": False})
        self.assertFalse([f for f in await self.until_mark(people[0][2])
                          if f["t"] == "voice_roster"])

        # A newcomer's "ready" lists the room; joining again appends at the end.
        _, ready = await self.connect_ready(people[0][0])
        self.assertIn({"channel_id": cid, "members": ids[1:], "states": roster["states"]},
                      ready["voice"])
        self.assertFalse(ready["voice_resume"])
        await self.join(people[0][2], cid)
        self.assertEqual((await self.roster(people[0][2], cid))["members"], ids[1:] + ids[:1])

    async def test_moving_to_another_room(self):
        first, second = await self.room(), await self.room()
        (_, a, wa), (_, b, wb) = await self.member(), await self.member()
        for ws in (wa, wb):
            await self.join(ws, first)
        await self.roster(wa, first)
        await self.roster(wa, first)
        await self.join(wb, second)
        self.assertEqual((await self.roster(wa, first))["members"], [a["id"]])
        self.assertEqual((await self.roster(wb, second))["members"], [b["id"]])
        _, rooms, _ = await self.call("GET", "/_test/voice")
        mine = {r["channel_id"]: r["members"] for r in rooms if r["channel_id"] in (first,
                                                                                    second)}
        self.assertEqual(mine, {first: [a["id"]], second: [b["id"]]})

    async def test_refusals(self):
        cid = await self.room()
        _, _, ws = await self.member()
        cases = [
            ("unknown channel", {"t": "voice_join", "d": {"channel_id": 999999}},
             "channel_not_found"),
            ("text channel", {"t": "voice_join", "d": {"channel_id": 1}}, "not_voice_channel"),
            ("state outside a room", {"t": "voice_state",
                                      "d": {"muted": True, "deafened": True}}, "not_in_voice"),
            ("offer outside a room", {"t": "rtc_offer", "d": {"to": 1, "sdp": "v=0"}},
             "not_in_voice"),
            ("candidate outside a room", {"t": "rtc_ice", "d": {"to": 1, "candidate": "{}"}},
             "not_in_voice"),
            ("blame outside a room", {"t": "echo_blame", "d": {"user": 1}}, "not_in_voice"),
            ("channel id as text", {"t": "voice_join", "d": {"channel_id": str(cid)}},
             "bad_message"),
            ("resume not a boolean", {"t": "voice_join", "d": {"channel_id": cid,
                                                               "resume": 1}}, "bad_message"),
            ("join without content", {"t": "voice_join"}, "bad_message"),
            ("offer without sdp", {"t": "rtc_offer", "d": {"to": 1}}, "bad_message"),
            ("state as a list", {"t": "voice_state", "d": [True, False]}, "bad_message"),
        ]
        for name, msg, code in cases:
            with self.subTest(name):
                await ws.send_json(msg)
                self.assertEqual((await self.next_tagged(ws, "error"))["d"]["code"], code)
        # None of them made the user a member; a leave outside a room is no error.
        await ws.send_json({"t": "voice_leave"})
        self.assertEqual([f["t"] for f in await self.until_mark(ws)
                          if f["t"] in ("error", "voice_roster")], [])
        _, rooms, _ = await self.call("GET", "/_test/voice")
        self.assertNotIn(cid, [r["channel_id"] for r in rooms])


class SignallingTest(VoiceCase):
    async def test_relay_within_one_room(self):
        room, other_room = await self.room(), await self.room()
        (_, a, wa), (_, b, wb), (_, c, wc) = [await self.member() for _ in range(3)]
        _, d, wd = await self.member()  # in no room
        for ws, cid in ((wa, room), (wb, room), (wc, other_room)):
            await self.join(ws, cid)
            await self.roster(ws, cid)

        cases = [
            ({"t": "rtc_offer", "d": {"to": b["id"], "sdp": "v=0\r\noffer"}},
             {"t": "rtc_offer", "d": {"from": a["id"], "sdp": "v=0\r\noffer"}}),
            ({"t": "rtc_answer", "d": {"to": b["id"], "sdp": "v=0\r\nanswer"}},
             {"t": "rtc_answer", "d": {"from": a["id"], "sdp": "v=0\r\nanswer"}}),
            ({"t": "rtc_ice", "d": {"to": b["id"], "candidate": '{"candidate":"c"}'}},
             {"t": "rtc_ice", "d": {"from": a["id"], "candidate": '{"candidate":"c"}'}}),
            ({"t": "echo_blame", "d": {"user": b["id"]}},
             {"t": "echo_blamed", "d": {"by": a["id"]}}),
        ]
        for sent, relayed in cases:
            with self.subTest(sent["t"]):
                await wa.send_json(sent)
                self.assertEqual(await self.next_tagged(wb, relayed["t"]), relayed)

        # To a member of another room, to someone in no room, to oneself: nothing arrives.
        for to in (c["id"], d["id"], a["id"], 999999):
            await wa.send_json({"t": "rtc_offer", "d": {"to": to, "sdp": "v=0"}})
            await wa.send_json({"t": "echo_blame", "d": {"user": to}})
        for ws in (wa, wb, wc, wd):
            self.assertEqual([f["t"] for f in await self.until_mark(ws)
                              if f["t"] in ("rtc_offer", "echo_blamed", "error")], [])

    async def test_ready_carries_the_ice_servers(self):
        _, _, _ = await self.member()
        _, ready = await self.connect_ready(await self.login())
        self.assertEqual(ready["ice"], ICE)


class HeldPlaceTest(VoiceCase):
    async def test_dropped_member_resumes_its_place(self):
        cid = await self.room()
        people = [await self.member() for _ in range(3)]
        ids = [u["id"] for _, u, _ in people]
        for _, _, ws in people:
            await self.join(ws, cid)
        wa = people[0][2]
        for _ in people:
            roster = await self.roster(wa, cid)
        self.assertEqual(roster["members"], ids)

        token_b, _, wb = people[1]
        await wb.close()
        roster = await self.roster(wa, cid)
        self.assertEqual((roster["members"], roster["suspended"]), (ids, [ids[1]]))

        # Within the hold: "ready" says the place is kept, and a resume takes it back.
        wb, ready = await self.connect_ready(token_b)
        self.assertTrue(ready["voice_resume"])
        self.assertIn(cid, [r["channel_id"] for r in ready["voice"]])
        await self.join(wb, cid, resume=True)
        for ws in (wa, wb):
            roster = await self.roster(ws, cid)
            self.assertEqual((roster["members"], roster["suspended"]), (ids, []))
        # Signalling reaches the resumed session.
        await wa.send_json({"t": "rtc_offer", "d": {"to": ids[1], "sdp": "again"}})
        self.assertEqual((await self.next_tagged(wb, "rtc_offer"))["d"],
                         {"from": ids[0], "sdp": "again"})

        # Past the hold the place is gone.
        await wb.close()
        self.assertEqual((await self.roster(wa, cid))["suspended"], [ids[1]])
        roster = await self.roster(wa, cid)
        self.assertEqual((roster["members"], roster["suspended"]), ([ids[0], ids[2]], []))
        _, ready = await self.connect_ready(token_b)
        self.assertFalse(ready["voice_resume"])

    async def test_fresh_join_over_a_held_place_goes_last(self):
        cid = await self.room()
        (_, a, wa), (token_b, b, wb), (_, c, wc) = [await self.member() for _ in range(3)]
        for ws in (wa, wb, wc):
            await self.join(ws, cid)
        await wb.close()
        while (await self.roster(wa, cid))["suspended"] != [b["id"]]:
            pass
        wb, _ = await self.connect_ready(token_b)
        await self.join(wb, cid)
        roster = await self.roster(wb, cid)
        self.assertEqual((roster["members"], roster["suspended"]),
                         ([a["id"], c["id"], b["id"]], []))


class DroppedSessionTest(VoiceCase):
    """The drop control cuts a live session as a lost network would."""

    extra_args = ("--voice-hold", "5")

    async def test_drop_holds_the_place_for_a_resume(self):
        cid = await self.room()
        (_, a, wa), (token_b, b, wb) = await self.member(), await self.member()
        for ws in (wa, wb):
            await self.join(ws, cid)
        while (await self.roster(wa, cid))["members"] != [a["id"], b["id"]]:
            pass

        _, dropped, _ = await self.call("POST", "/_test/ws_drop", {"user": b["id"]})
        self.assertEqual(dropped, {"sessions": 1})
        # No close frame: after the frames already sent, the socket just ends.
        msg = await wb.receive(timeout=30)
        while msg.type == aiohttp.WSMsgType.TEXT:
            msg = await wb.receive(timeout=30)
        self.assertIn(msg.type, (aiohttp.WSMsgType.CLOSED, aiohttp.WSMsgType.ERROR), msg)
        roster = await self.roster(wa, cid)
        self.assertEqual((roster["members"], roster["suspended"]), ([a["id"], b["id"]], [b["id"]]))
        _, sessions, _ = await self.call("GET", "/_test/sessions")
        self.assertNotIn(b["id"], [s["user"]["id"] for s in sessions])
        _, again, _ = await self.call("POST", "/_test/ws_drop", {"user": b["id"]})
        self.assertEqual(again, {"sessions": 0})
        # Kept in the room, b is not gone: no presence offline.
        self.assertFalse([f for f in await self.until_mark(wa)
                          if f["t"] == "presence" and not f["d"]["online"]])

        wb, ready = await self.connect_ready(token_b)
        self.assertTrue(ready["voice_resume"])
        await self.join(wb, cid, resume=True)
        for ws in (wa, wb):
            roster = await self.roster(ws, cid)
            self.assertEqual((roster["members"], roster["suspended"]), ([a["id"], b["id"]], []))

    async def test_bad_drops_are_refused(self):
        for body in ({}, {"user": "1"}, {"user": True}, []):
            with self.subTest(body=body):
                status, _, _ = await self.call("POST", "/_test/ws_drop", body)
                self.assertEqual(status, 400)


class DroppedWithoutHoldTest(VoiceCase):
    extra_args = ("--voice-hold", "0")

    async def test_drop_without_a_hold_ends_the_place(self):
        cid = await self.room()
        (_, a, wa), (token_b, b, wb) = await self.member(), await self.member()
        for ws in (wa, wb):
            await self.join(ws, cid)
        while (await self.roster(wa, cid))["members"] != [a["id"], b["id"]]:
            pass
        await self.call("POST", "/_test/ws_drop", {"user": b["id"]})
        while (await self.roster(wa, cid))["members"] != [a["id"]]:
            pass
        # The place gone, so is b.
        presence = await self.next_tagged(wa, "presence")
        self.assertEqual(presence["d"], {"user": {"id": b["id"], "username": b["username"]},
                                         "online": False})
        wb, ready = await self.connect_ready(token_b)
        self.assertFalse(ready["voice_resume"])
        self.assertIn({"channel_id": cid, "members": [a["id"]],
                       "states": [{"user": a["id"], "muted": False, "deafened": False}]},
                      ready["voice"])
        # A resume asks for a place that is gone: the user joins at the end as anyone would.
        await self.join(wb, cid, resume=True)
        roster = await self.roster(wb, cid)
        self.assertEqual((roster["members"], roster["suspended"]), ([a["id"], b["id"]], []))


class PresenceTest(VoiceCase):
    async def test_online_voice_channel_and_offline(self):
        cid = await self.room()
        _, _, watcher = await self.member("w")
        token, user, _ = await self.member("p")
        public = {"id": user["id"], "username": user["username"]}

        async def presence():
            while True:
                msg = await self.next_tagged(watcher, "presence")
                if msg["d"]["user"] == public:
                    return msg["d"]

        self.assertEqual(await presence(), {"user": public, "online": True})
        # A second session of an online user is no news.
        second, _ = await self.connect_ready(token)
        await self.join(second, cid)
        self.assertEqual(await presence(), {"user": public, "online": True,
                                            "voice_channel": cid})
        await second.send_json({"t": "voice_leave"})
        self.assertEqual(await presence(), {"user": public, "online": True})
        for ws in [s for s in self.sockets if s is not watcher]:
            await ws.close()
        self.assertEqual(await presence(), {"user": public, "online": False})


class StreamTest(VoiceCase):
    async def test_announced_stream_in_the_streamers_room(self):
        cid = await self.room()
        (_, a, wa), (token_b, _, _) = await self.member(), await self.member()
        await self.join(wa, cid)
        await self.roster(wa, cid)
        status, record, _ = await self.call("POST", "/_test/stream",
                                            {"user": a["id"], "title": "Chess"})
        self.assertEqual(status, 200, record)
        live = {"user": a["id"], "channel_id": cid, "title": "Chess", "viewers": []}
        self.assertEqual(record, live)
        state = await self.next_tagged(wa, "stream_state")
        self.assertEqual(state["d"], {"user": a["id"], "channel_id": cid, "live": True,
                                      "title": "Chess"})
        # A session opened meanwhile finds it in "ready"; once ended, it is gone from there.
        _, ready = await self.connect_ready(token_b)
        self.assertIn(live, ready["streams"])
        await self.call("POST", "/_test/stream", {"user": a["id"], "live": False})
        state = await self.next_tagged(wa, "stream_state")
        self.assertEqual(state["d"], {"user": a["id"], "live": False})
        _, ready = await self.connect_ready(token_b)
        self.assertNotIn(a["id"], [s["user"] for s in ready["streams"]])

    async def test_client_goes_live_is_watched_and_signals(self):
        cid, other_room = await self.room(), await self.room()
        (_, a, wa), (_, b, wb), (_, c, wc) = [await self.member() for _ in range(3)]
        for ws, room in ((wa, cid), (wb, cid), (wc, other_room)):
            await self.join(ws, room)
            await self.roster(ws, room)
        await wa.send_json({"t": "stream_start", "d": {"title": "Chess"}})
        for ws in (wa, wb, wc):
            self.assertEqual((await self.next_tagged(ws, "stream_state"))["d"],
                             {"user": a["id"], "channel_id": cid, "live": True, "title": "Chess"})
        await wa.send_json({"t": "stream_start", "d": {"title": "Again"}})
        self.assertEqual((await self.next_tagged(wa, "error"))["d"]["code"], "already_live")

        # Watching from another room reaches nobody; from the room, the streamer hears of it.
        await wc.send_json({"t": "stream_watch", "d": {"streamer": a["id"]}})
        await wb.send_json({"t": "stream_watch", "d": {"streamer": a["id"]}})
        self.assertEqual((await self.next_tagged(wa, "stream_watch"))["d"], {"viewer": b["id"]})
        self.assertEqual((await self.next_tagged(wb, "stream_viewers"))["d"],
                         {"streamer": a["id"], "viewers": [b["id"]]})
        cases = [
            (wa, {"t": "stream_offer", "d": {"to": b["id"], "sdp": "v=0\r\noffer"}},
             wb, {"t": "stream_offer", "d": {"from": a["id"], "sdp": "v=0\r\noffer"}}),
            (wb, {"t": "stream_answer", "d": {"to": a["id"], "sdp": "v=0\r\nanswer"}},
             wa, {"t": "stream_answer", "d": {"from": b["id"], "sdp": "v=0\r\nanswer"}}),
            (wb, {"t": "stream_ice", "d": {"to": a["id"], "streamer": a["id"],
                                           "candidate": '{"candidate":"c"}'}},
             wa, {"t": "stream_ice", "d": {"from": b["id"], "streamer": a["id"],
                                           "candidate": '{"candidate":"c"}'}}),
        ]
        for sender, sent, receiver, relayed in cases:
            with self.subTest(sent["t"]):
                await sender.send_json(sent)
                self.assertEqual(await self.next_tagged(receiver, relayed["t"]), relayed)

        await wb.send_json({"t": "stream_leave", "d": {"streamer": a["id"]}})
        self.assertEqual((await self.next_tagged(wa, "stream_leave"))["d"], {"viewer": b["id"]})
        await wa.send_json({"t": "stream_stop"})
        self.assertEqual((await self.next_tagged(wb, "stream_state"))["d"],
                         {"user": a["id"], "live": False})
        _, ready = await self.connect_ready(await self.login())
        self.assertNotIn(a["id"], [s["user"] for s in ready["streams"]])
        # Signalling to another room reaches nobody.
        await wa.send_json({"t": "stream_offer", "d": {"to": c["id"], "sdp": "v=0"}})
        for ws in (wa, wb, wc):
            self.assertEqual([f["t"] for f in await self.until_mark(ws)
                              if f["t"] in ("stream_offer", "stream_watch", "error")], [])

    async def test_going_live_is_refused(self):
        cid = await self.room()
        (_, _, outside), (_, _, member) = await self.member(), await self.member()
        await self.join(member, cid)
        await self.roster(member, cid)
        for ws, d, code in ((outside, {"title": "Chess"}, "not_in_voice"),
                            (member, {"title": ""}, "empty_title"),
                            (member, {}, "bad_message")):
            with self.subTest(code):
                await ws.send_json({"t": "stream_start", "d": d})
                self.assertEqual((await self.next_tagged(ws, "error"))["d"]["code"], code)

    async def test_bad_announcements_are_refused(self):
        _, outside, _ = await self.member()
        for body in ({}, {"user": True, "title": "x"}, {"user": outside["id"], "title": "x"},
                     {"user": outside["id"], "title": "", "channel_id": 2},
                     {"user": outside["id"], "title": "x", "channel_id": 1},
                     {"user": outside["id"], "title": "x", "live": "yes"}):
            with self.subTest(body=body):
                status, _, _ = await self.call("POST", "/_test/stream", body)
                self.assertEqual(status, 400)


if __name__ == "__main__":
    unittest.main()
