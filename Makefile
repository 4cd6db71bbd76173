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
	@if [ -x build/release/bin/quillmere-engine ]; then \
	  exec build/release/bin/quillmere-engine --auto-ingest; \
	else \
	  echo "build/release/bin/quillmere-engine is missing: the release build did not finish. Run 'make build-release', mend the first error it prints, then 'make run' again." >&2; \
	  exit 1; \
	fi

# The desktop app: the web UI in its own window, with the engine as its child.
run-desktop: build-release
	exec build/release/bin/quillmere-desktop

bench: build-release
	./scripts/run-benchmarks

clean:
	rm -rf build
