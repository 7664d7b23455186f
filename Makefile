# The two commands of the README: `make run` and `make test`.
# `make bench` and `make fuzz` are for developers and not part of `make test`.
.PHONY: run test bench fuzz deps clean

# One job per core, but no more than one per 3 GiB of memory: a sanitized view or handler
# file takes up to 2.5 GiB to compile.
JOBS ?= $(shell n=$$(nproc); m=$$(awk '/^MemTotal:/ {print int($$2 / 3145728)}' /proc/meminfo); \
          [ "$$m" -ge 1 ] 2>/dev/null || m=1; echo $$(( n < m ? n : m )))
GEN := -G Ninja
FUZZ_SECONDS ?= 60

deps:
	@tools/install-deps

test: deps
	cmake -S . -B build/test $(GEN) -DCMAKE_BUILD_TYPE=Debug -DZARNU_SANITIZE=ON -DZARNU_TESTS=ON
	cmake --build build/test -j $(JOBS)
	cd build/test && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure --no-tests=error -j $(JOBS)

run: deps
	cmake -S . -B build/release $(GEN) -DCMAKE_BUILD_TYPE=Release -DZARNU_TESTS=OFF
	cmake --build build/release -j $(JOBS) --target zarnu-client
	tools/run-demo build/release/src/zarnu-client

# The call benchmark runs the Release client of `make run` beside its loopback.
bench: deps
	cmake -S . -B build/release $(GEN) -DCMAKE_BUILD_TYPE=Release -DZARNU_TESTS=OFF
	cmake --build build/release -j $(JOBS) --target zarnu-client
	cmake -S . -B build/bench $(GEN) -DCMAKE_BUILD_TYPE=Release -DZARNU_TESTS=OFF -DZARNU_BENCH=ON
	cmake --build build/bench -j $(JOBS)
	@for b in build/bench/bench/zarnu_bench_*; do echo "== $$b"; $$b; done

fuzz:
	@tools/install-deps fuzz
	cmake -S . -B build/fuzz $(GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZARNU_TESTS=OFF -DZARNU_FUZZ=ON
	cmake --build build/fuzz -j $(JOBS) --target zarnu_fuzzers
	@set -e; for f in build/fuzz/fuzz/zarnu_fuzz_*; do \
	  name=$${f##*/zarnu_fuzz_}; seeds=fuzz/seeds/$$name; \
	  case $$name in json|server_msg) seeds=fuzz/seeds/json;; esac; \
	  mkdir -p build/fuzz/corpus/$$name; [ -d $$seeds ] || seeds=; \
	  echo "== $$f"; $$f -max_total_time=$(FUZZ_SECONDS) build/fuzz/corpus/$$name $$seeds; \
	done

clean:
	rm -rf build
