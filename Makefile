# Thin wrapper over the CMake presets: `make demo` and `make test` are the
# two commands a new user needs.
PRESETS_TESTED := dev asan tsan

.PHONY: demo test deps build-% test-% clean

demo: deps build-release
	scripts/demo.sh build/release

test: deps $(addprefix test-,$(PRESETS_TESTED))

deps:
	scripts/install-deps.sh

build-%:
	cmake --preset $*
	cmake --build --preset $*

test-%: build-%
	ctest --preset $*

clean:
	rm -rf build
