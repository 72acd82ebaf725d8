# The README's commands; the work is in scripts/.
.PHONY: test build deps demo package

test:
	bash scripts/test

deps:
	bash scripts/install-deps

build: deps
	cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build build -j$$(nproc)

demo:
	bash scripts/demo

package:
	bash scripts/package
