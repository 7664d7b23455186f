# The module map: which module may include which. The build checks it
# (cmake/check_modules.cmake, the target zarnu_module_map) and fails on an include
# between modules that no line here allows, and on a file that opens another folder's
# namespace.
#
# zarnu_uses(<module> <module>...): the modules <module> may include. A module is a
# folder under src/ with sources (stream/capture, ui/voice, ... are modules of their own;
# "main" is src/main.cpp); platform, toolkit and peerlink* are the libraries beside src/.
# zarnu_uses_backwards(<module> <module>...): allowed, but against the layering (a lower
# module reaching up, or closing a cycle); kept apart so that they are seen and undone
# (the check refuses one that the code no longer has).

# ---- the base: records, texts, logs ----
zarnu_uses(text)
zarnu_uses(json             text)
zarnu_uses(log              text)
zarnu_uses(threads)
zarnu_uses(wake)
zarnu_uses(switches         platform text)
zarnu_uses(sysinfo          text)
zarnu_uses(links            text)
zarnu_uses(netsim           log text)
zarnu_uses(audio            log platform text threads)

# ---- the server, the settings, the desktop ----
zarnu_uses(net/proto        json)
zarnu_uses(net              json log net/proto platform text)
zarnu_uses(config           json log platform text)
# logring: net for the report record, peerlink-proto for the peer library's log.
zarnu_uses(logring          log net peerlink-proto text)
zarnu_uses(single_instance  log text wake)
zarnu_uses(update           json log net net/proto platform single_instance text)
# changelog: update for the version numbers.
zarnu_uses(changelog        text update)
zarnu_uses(attachments      net net/proto platform text)
zarnu_uses(emoji            links text)
# hotkey: config for the stored shortcuts.
zarnu_uses(hotkey           config log platform threads toolkit)
zarnu_uses(activity         log platform switches text)
zarnu_uses(tray             log platform)
zarnu_uses(avatar           text toolkit)

# ---- peer connections ----
zarnu_uses(rtc_stats        peerlink peerlink-proto)
# rtc_config: net/proto for the server's ICE list.
zarnu_uses(rtc_config       config net/proto peerlink)
# rtc_setup: rtc_stats for the address texts.
zarnu_uses(rtc_setup        peerlink rtc_stats)

# ---- the call ----
zarnu_uses(voice/sockets    log netsim peerlink text)
zarnu_uses(voice/commands   config net/proto)
zarnu_uses(voice/model      config log net/proto text voice/commands)
zarnu_uses(voice/media      audio log peerlink peerlink-proto switches)
# voice/upkeep: stream/capture for the name of the application in front.
zarnu_uses(voice/upkeep     audio log peerlink-interceptor peerlink-proto stream/capture
                            switches text threads voice/commands)
# voice/engine: stream/boost for the raise of its threads.
zarnu_uses(voice/engine     audio config log net/proto peerlink peerlink-dtls peerlink-interceptor
                            rtc_config rtc_setup rtc_stats stream/boost switches threads
                            voice/commands voice/media voice/model voice/sockets voice/upkeep)

# ---- the stream sender ----
zarnu_uses(stream/rtp)
zarnu_uses(stream/boost     audio log platform)
zarnu_uses(stream/adapt     config switches)
# stream/capture: config for the remembered source, platform for the window in front.
zarnu_uses(stream/capture   config log platform switches text threads)
zarnu_uses(stream/starve    stream/capture text)
zarnu_uses(stream/commands  config net/proto stream/capture threads)
zarnu_uses(stream/chain     peerlink-interceptor peerlink-proto switches)
zarnu_uses(stream/game_audio audio log platform threads)
zarnu_uses(stream/encode    config log platform stream/capture stream/rtp threads)
zarnu_uses(stream/tx        config log net/proto stream/boost stream/encode stream/game_audio switches
                            threads)
zarnu_uses(stream/transport log net/proto peerlink peerlink-proto stream/tx switches threads)
zarnu_uses(stream/pipeline  config log stream/boost stream/capture stream/encode stream/game_audio
                            stream/tx threads)
# stream/engine: voice/sockets for the buffered socket runtime the call uses too.
zarnu_uses(stream/engine    config log net/proto peerlink peerlink-interceptor peerlink-proto
                            rtc_config rtc_setup rtc_stats stream/adapt stream/capture
                            stream/chain stream/commands stream/game_audio stream/pipeline
                            stream/starve stream/transport stream/tx switches threads
                            voice/sockets)

# ---- the viewer (its own process) ----
zarnu_uses(viewer           log toolkit)
zarnu_uses(viewer/health    text)
zarnu_uses(viewer/awake     log platform switches)
zarnu_uses(viewer/ipc       config json log net net/proto platform text)
zarnu_uses(viewer/host      config log net/proto platform text threads toolkit viewer/ipc)
# viewer/decode: viewer for the decoded frame.
zarnu_uses(viewer/decode    log threads viewer)
# viewer/media: stream/rtp for the Annex B framing.
zarnu_uses(viewer/media     log peerlink-proto stream/rtp switches)
# viewer/sound: viewer/media for the playout clock.
zarnu_uses(viewer/sound     audio log platform viewer/media)
zarnu_uses(viewer/conn      log net/proto peerlink peerlink-interceptor peerlink-proto rtc_config
                            rtc_setup rtc_stats viewer/decode viewer/host viewer/media
                            voice/sockets)
zarnu_uses(viewer/app       log net/proto netsim peerlink peerlink-dtls platform switches
                            threads toolkit viewer viewer/awake viewer/conn viewer/decode
                            viewer/health viewer/host viewer/ipc viewer/media viewer/sound)

# ---- the main window's views: they read app's messages and models ----
zarnu_uses(ui               toolkit)
zarnu_uses(ui/theme         toolkit)
zarnu_uses(ui/widgets       app text toolkit ui/theme)
zarnu_uses(ui/login         app text toolkit ui/theme)
zarnu_uses(ui/emoji         app emoji text toolkit ui/theme ui/widgets)
zarnu_uses(ui/settings      app app/settings config hotkey toolkit ui/theme ui/widgets)
zarnu_uses(ui/voice         app app/call app/chat attachments avatar hotkey rtc_stats
                            stream/starve text toolkit ui/messages ui/theme ui/widgets
                            voice/model voice/upkeep)
zarnu_uses(ui/messages      app app/voice_note attachments avatar config emoji links
                            net/proto text toolkit ui ui/theme ui/widgets)
# The voice-message boxes of the list live with the chat column, which holds the list.
zarnu_uses_backwards(ui/messages ui/chat)
zarnu_uses(ui/chat          app app/voice_note attachments config net/proto toolkit ui/emoji
                            ui/messages ui/theme ui/widgets)
zarnu_uses(ui/pages         app app/feedback avatar changelog net text toolkit ui ui/sidebar ui/theme ui/voice
                            ui/widgets update)
zarnu_uses(ui/members       app config toolkit ui/theme ui/voice ui/widgets)
zarnu_uses(ui/sidebar       app avatar config net toolkit ui/theme ui/voice ui/widgets)
# The row sizes come from the layout that places the lists.
zarnu_uses_backwards(ui/members ui/shell)
zarnu_uses_backwards(ui/sidebar ui/shell)
zarnu_uses(ui/shell         app app/feedback changelog config toolkit ui/chat ui/members
                            ui/pages ui/settings ui/sidebar ui/theme ui/voice ui/widgets
                            voice/upkeep)

# ---- the main window's features: each its state, messages and update ----
zarnu_uses(app/call         config net/proto voice/commands voice/model)
zarnu_uses(app/channels     log net/proto)
zarnu_uses(app/chat         net net/proto toolkit)
zarnu_uses(app/feedback     app/settings net text toolkit)
zarnu_uses(app/login        net)
zarnu_uses(app/pages)
zarnu_uses(app/pictures     attachments net/proto)
zarnu_uses(app/profile      net/proto)
zarnu_uses(app/reports      logring)
zarnu_uses(app/settings     config hotkey text voice/model)
zarnu_uses(app/streams      config net/proto viewer/host)
zarnu_uses(app/updater      update)
zarnu_uses(app/voice_note   attachments audio log net/proto)
zarnu_uses(app/window       toolkit)
# The features still take shared records from the main window (message_parts.hpp,
# engine_seams.hpp, ...), which holds the features.
zarnu_uses_backwards(app/call app)
zarnu_uses_backwards(app/channels app)
zarnu_uses_backwards(app/chat app)
zarnu_uses_backwards(app/feedback app)
zarnu_uses_backwards(app/login app)
zarnu_uses_backwards(app/pages app)
zarnu_uses_backwards(app/pictures app)
zarnu_uses_backwards(app/profile app)
zarnu_uses_backwards(app/reports app)
zarnu_uses_backwards(app/settings app)
zarnu_uses_backwards(app/streams app)
zarnu_uses_backwards(app/updater app)
zarnu_uses_backwards(app/voice_note app)
zarnu_uses_backwards(app/window app)

# ---- the main window and the client ----
zarnu_uses(app              activity app/call app/channels app/chat app/feedback app/login app/pages
                            app/pictures app/profile app/reports app/settings app/streams
                            app/updater app/voice_note app/window attachments audio changelog
                            config emoji hotkey log logring net net/proto platform rtc_config
                            single_instance stream/capture stream/commands stream/encode
                            stream/engine sysinfo text toolkit tray ui/theme update viewer/awake
                            viewer/host voice/commands voice/engine voice/model wake)
# The views include app's messages and app puts the views together: the two link each other.
zarnu_uses_backwards(app    ui/login ui/shell)
zarnu_uses(startup          app config log logring netsim single_instance stream/encode sysinfo
                            toolkit update)
zarnu_uses(main             startup viewer/app)

# ---- namespaces outside their folder, being moved with the main window's features ----
# zarnu_namespace_exception(<file> <namespace>): allowed for now; empty this list.
