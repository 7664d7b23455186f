# The voice engine's handling of offers, answers and candidates from room members.
if(TARGET zarnu_voice_engine)
  zarnu_add_fuzzer(zarnu_fuzz_voice_signalling voice_signalling.cpp zarnu_voice_engine)
endif()
