# The two commands users run: `make test` and `make run`.
JOBS ?= $(shell nproc)

.PHONY: test run run-desktop bootstrap build-debug build-release bench clean

bootstrap:
	./scripts/bootstrap

build-debug: bootstrap
	cmake --preset debug
	cmake --build --preset debug -j $(JOBS)

build-release: bootstrap
	cmake --preset release
	cmake --build --preset release -j $(JOBS)

test: build-debug
	ctest --preset debug -j $(JOBS)

run: build-release
	@if [ -x build/release/quillmere-engine/quillmere-engine ]; then \
	  exec build/release/quillmere-engine/quillmere-engine --auto-ingest; \
	else \
	  echo "quillmere-engine is not built yet: the engine arrives with the server issue."; \
	fi

# The desktop app: the web UI in its own window, with the engine as its child.
run-desktop: build-release
	exec build/release/quillmere-desktop/quillmere-desktop

bench: build-release
	./scripts/run-benchmarks

clean:
	rm -rf build
