# The README's commands; the work is in scripts/.
.PHONY: test build deps demo package

test:
	bash scripts/test

deps:
	bash scripts/install-deps

build: deps
	cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build build -j$$(nproc)

# On a terminal the demo runs as a job of its own, so Ctrl-C reaches it and
# not make: the demo cleans up and ends with success, and make with it.
demo:
	@if [ -t 0 ]; then bash -m -c 'bash scripts/demo'; else bash scripts/demo; fi

package:
	bash scripts/package
