# The two commands of the README: `make run` and `make test`.
BUILD     ?= build
BENCH_DIR ?= build-bench
JOBS      ?= $(shell nproc)
CMAKE_ARGS ?=

.PHONY: run test deps configure build bench format clean

run: build
	./$(BUILD)/zelk serve

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

deps:
	./scripts/install-deps.sh

configure: deps
	@[ -f $(BUILD)/build.ninja ] || cmake -S . -B $(BUILD) -G Ninja $(CMAKE_ARGS)

build: configure
	@start=$$(date +%s); \
	cmake --build $(BUILD) -j $(JOBS); rc=$$?; \
	echo "build: $$(( $$(date +%s) - start )) s wall"; exit $$rc

bench: deps
	@[ -f $(BENCH_DIR)/build.ninja ] || cmake -S . -B $(BENCH_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELK_TESTS=OFF -DZELK_BENCH=ON
	cmake --build $(BENCH_DIR) -j $(JOBS)
	@for b in $(BENCH_DIR)/bench/zelk_bench_*; do echo "== $$b"; $$b; done

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf $(BUILD) $(BENCH_DIR)
