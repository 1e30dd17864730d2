# Front door: `make demo` patches a copy of the shipped example, `make test` builds and runs every test.
BUILD ?= build
CMAKE_FLAGS ?=

.PHONY: all build demo test clean

all: build

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)

build: $(BUILD)/build.ninja
	cmake --build $(BUILD)

demo: build
	@sh examples/demo.sh $(BUILD)/koslan2

test: build
	cd $(BUILD) && ctest --output-on-failure -j4

clean:
	rm -rf $(BUILD)
