# The two commands of the README. Both install what is missing first. Build output is shown
# only when a step fails, or always with V=1.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

# cmake --build runs a make of its own: without the outer make's level and flags it prints no
# "Entering directory" lines and keeps to the -j given here.
CMAKE = env -u MAKEFLAGS -u MAKELEVEL -u MFLAGS cmake
QUIETLY = V=$(V) bash scripts/quietly.sh

# What the demo runs (scripts/demo.sh builds these and nothing else).
DEMO_TARGETS = pxl pxl-demo pxl_bmp pxl_png pxl_jpeg pxl_gif pxl_tiff pxl_webp pxl_ico pxl_tga pxl_qoi pxl_heif pxl_jxl

.PHONY: all deps configure build test demo fuzz clean

all: build

deps:
	@bash scripts/setup-deps.sh

configure: deps
	@$(QUIETLY) configure $(CMAKE) -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)

build: configure
	@echo "build: $(BUILD) (-j$(JOBS))"
	@$(QUIETLY) build $(CMAKE) --build $(BUILD) -j$(JOBS)

test: build
	@env -u MAKEFLAGS -u MAKELEVEL -u MFLAGS ctest --test-dir $(BUILD) --output-on-failure -j$(JOBS) --timeout 600

demo: configure
	@$(QUIETLY) build $(CMAKE) --build $(BUILD) -j$(JOBS) --target $(DEMO_TARGETS)
	@bash scripts/demo.sh $(BUILD)

# The libFuzzer programs (fuzz/): a clang build with ASan+UBSan of its own, each program run for
# FUZZ_SECONDS (see fuzz/run.sh for the other settings). Findings stay in $(FUZZ_BUILD)/fuzz-work.
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60

fuzz: deps
	@$(QUIETLY) configure $(CMAKE) -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DPXL_SANITIZE=address -DPXL_FUZZ=ON \
	  -DBUILD_TESTING=OFF
	@$(QUIETLY) build $(CMAKE) --build $(FUZZ_BUILD) -j$(JOBS) --target pxl_fuzz
	@FUZZ_SECONDS=$(FUZZ_SECONDS) bash fuzz/run.sh $(FUZZ_BUILD)

clean:
	rm -rf $(BUILD)
