# SRTP beside EVP AES-128-GCM: the DTLS-SRTP library and OpenSSL's libcrypto.
if(TARGET zarnu_bench_peerlink_srtp)
  find_package(OpenSSL 3 REQUIRED COMPONENTS Crypto)
  target_link_libraries(zarnu_bench_peerlink_srtp PRIVATE peerlink_dtls OpenSSL::Crypto)
endif()
