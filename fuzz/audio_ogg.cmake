# The Ogg Opus reader of voice messages.
if(TARGET zarnu_audio)
  zarnu_add_fuzzer(zarnu_fuzz_ogg audio_ogg.cpp zarnu_audio)
endif()
