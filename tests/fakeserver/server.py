#!/usr/bin/python3
"""Loopback Zarnu server for tests and local runs.

Listens on 127.0.0.1 (or --host) on --port, or an ephemeral port (HTTP API and /ws on the
same port, or HTTPS/WSS with --tls-cert/--tls-key), writes the port to --port-file once it
accepts connections and runs until SIGTERM. --demo adds a second account and some history in #general.
"""

import argparse
import asyncio
import json
import os
import signal
import socket
import ssl
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from aiohttp import web  # noqa: E402

import api  # noqa: E402
import control  # noqa: E402
from state import State  # noqa: E402
from ws import handle_ws  # noqa: E402

MAX_BODY = 64 * 1024 * 1024


def make_app(demo=False, ice=(), voice_hold_s=None):
    app = web.Application(middlewares=[control.record_and_script], client_max_size=MAX_BODY)
    app["state"] = State()
    app["state"].ice = list(ice)
    if voice_hold_s is not None:
        app["state"].voice.hold_s = voice_hold_s
    if demo:
        app["state"].seed_demo()
    app.router.add_get("/ws", handle_ws)
    api.add_routes(app)
    control.add_routes(app)
    return app


def write_port_file(path, port):
    tmp = f"{path}.tmp{os.getpid()}"
    with open(tmp, "w") as f:
        f.write(f"{port}\n")
    os.replace(tmp, path)


async def serve(args):
    context = None
    if args.tls_cert:
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(args.tls_cert, args.tls_key)

    app = make_app(args.demo, args.ice, args.voice_hold)
    runner = web.AppRunner(app, handle_signals=False, access_log=None)
    await runner.setup()
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if args.port:
        # A port left in TIME_WAIT by the previous run can be taken again at once.
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind((args.host, args.port))
    site = web.SockSite(runner, sock, ssl_context=context, shutdown_timeout=0.5)
    await site.start()

    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    loop.add_signal_handler(signal.SIGTERM, stop.set)
    loop.add_signal_handler(signal.SIGINT, stop.set)
    if args.port_file:
        write_port_file(args.port_file, sock.getsockname()[1])
    await stop.wait()

    # Drop open WebSockets at once: a silent one would never answer a close frame.
    for session in list(app["state"].sessions.values()):
        if session.transport is not None:
            session.transport.abort()
    await runner.cleanup()


def read_ice(value):
    """The "ice" list of "ready": JSON text, or @ and the name of a file holding it (which
    keeps a TURN credential off the command line)."""
    if value.startswith("@"):
        with open(value[1:]) as f:
            value = f.read()
    servers = json.loads(value)
    if not isinstance(servers, list) or not all(
            isinstance(s, dict) and isinstance(s.get("urls"), list) for s in servers):
        raise ValueError("a list of {urls, username, credential} records")
    return servers


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, default=0, help="fixed port (default: ephemeral)")
    parser.add_argument("--port-file")
    parser.add_argument("--host", default="127.0.0.1",
                        help="address to listen on (default 127.0.0.1)")
    parser.add_argument("--demo", action="store_true",
                        help="a second account and some history in #general")
    parser.add_argument("--ice", default="[]",
                        help='ICE servers for "ready": JSON list, or @file holding it')
    parser.add_argument("--voice-hold", type=float, default=None,
                        help="seconds a dropped voice member's place is kept (default 20)")
    parser.add_argument("--tls-cert")
    parser.add_argument("--tls-key")
    args = parser.parse_args()
    if not args.port and not args.port_file:
        parser.error("an ephemeral port needs --port-file")
    if not 0 <= args.port <= 65535:
        parser.error("--port must be 0 to 65535")
    try:
        args.ice = read_ice(args.ice)
    except (OSError, ValueError) as e:
        parser.error(f"--ice: {e}")
    if args.voice_hold is not None and args.voice_hold < 0:
        parser.error("--voice-hold must not be negative")
    if bool(args.tls_cert) != bool(args.tls_key):
        parser.error("--tls-cert and --tls-key go together")
    asyncio.run(serve(args))


if __name__ == "__main__":
    main()
