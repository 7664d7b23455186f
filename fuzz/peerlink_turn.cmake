# The TURN client's read path.
if(TARGET peerlink_turn)
  zarnu_add_fuzzer(zarnu_fuzz_turn peerlink_turn.cpp peerlink_turn)
endif()
