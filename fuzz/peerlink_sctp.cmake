# The SCTP association's input and the DCEP decoder.
if(TARGET peerlink_sctp)
  pkg_check_modules(USRSCTP_FUZZ REQUIRED IMPORTED_TARGET usrsctp)
  zarnu_add_fuzzer(zarnu_fuzz_peerlink_sctp peerlink_sctp.cpp peerlink_sctp PkgConfig::USRSCTP_FUZZ)
  zarnu_add_fuzzer(zarnu_fuzz_peerlink_dcep peerlink_dcep.cpp peerlink_sctp)
endif()
