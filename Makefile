# On a fresh Debian 12 machine (see build.sh, which first installs make itself):
#   make demo   installs what is missing, builds, and runs the client on the bundled example and
#               on local stand-ins of NetBox, Vault and the licence service
#   make test   installs what is missing, builds, and runs the whole test suite
SHELL := /bin/bash
SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)
JOBS ?= $(shell nproc)

# lld lays out the client's code (src/command/CMakeLists.txt); without it the build still works.
BUILD_PACKAGES := g++ cmake ninja-build pkg-config git lld \
  libcli11-dev libfmt-dev rapidjson-dev libexpected-dev libyaml-dev libdeflate-dev \
  libpugixml-dev libtomlplusplus-dev libre2-dev \
  libcurl4-openssl-dev libssl-dev libmicrohttpd-dev
# The demo's stand-ins of NetBox, Vault and the licence service are the tests' fakes: Python
# (standard library only), and the openssl tool for the Vault stand-in's certificate authority.
DEMO_PACKAGES := python3 openssl
# promtool (Debian's prometheus package) runs the tests of examples/prometheus-alerts.yml; on a
# machine with systemd the package also starts a Prometheus server (systemctl disable --now
# prometheus where it is not wanted).
# curl: the guide's "Try it on this machine" section, which a test runs, calls the stand-ins with it.
TEST_PACKAGES := libgtest-dev libgmock-dev python3 python3-yaml python3-prometheus-client openssl \
  prometheus curl
FUZZ_PACKAGES := clang-16 libclang-rt-16-dev
BENCH_PACKAGES := libbenchmark-dev hyperfine jq python3-yaml
PACKAGE_PACKAGES := dpkg-dev file

.PHONY: deps test-deps demo build test sanitize tsan fuzz bench package clean

# Installs only what dpkg reports missing, so a ready machine skips apt entirely. Not root and
# without sudo (a minimal Debian with a root password has none), it says what is missing and how
# to get it installed.
define apt_install
	@missing=$$(for p in $(1); do dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q 'ok installed' || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	  if [ -n "$(SUDO)" ] && ! command -v sudo >/dev/null 2>&1; then \
	    echo "Missing packages:" $$missing >&2; \
	    echo "Installing them needs root, and sudo is not installed: run this as root, or install sudo (as root: apt-get install sudo) and add yourself to the group sudo." >&2; \
	    exit 1; \
	  fi; \
	  echo "Installing:" $$missing; \
	  $(SUDO) apt-get update -qq && DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -qq $$missing; \
	fi
endef

deps:
	$(call apt_install,$(BUILD_PACKAGES))

test-deps: deps
	$(call apt_install,$(TEST_PACKAGES))

build: deps
	cmake --preset release -DVARNHOLD_BUILD_TESTS=OFF
	cmake --build --preset release -j $(JOBS)

demo: build
	$(call apt_install,$(DEMO_PACKAGES))
	examples/demo.sh build/release

test: test-deps
	cmake --preset release -DVARNHOLD_BUILD_TESTS=ON
	cmake --build --preset release -j $(JOBS)
	ctest --preset release

sanitize: test-deps
	cmake --preset sanitize
	cmake --build --preset sanitize -j $(JOBS)
	ctest --preset sanitize

# The library's concurrent parts (task runner, single-flight cache, per-ID gate, HTTP, Vault,
# NetBox, licences, server) under ThreadSanitizer: only their test binaries are built.
TSAN_TESTS := ^vh_(platform_tasks|platform_single_flight|platform_id_gate|metrics|http|vaultapp|vault_source|netbox_source|licenses_source|server)_[a-z_]*test$$
tsan: test-deps
	cmake --preset tsan
	cmake --build --preset tsan -j $(JOBS) --target \
	  $$(ninja -C build/tsan -t targets all | sed -n 's/^\(vh_[a-z_]*_test\):.*/\1/p' | grep -E '$(TSAN_TESTS)' | sort -u)
	ctest --preset tsan -L '$(TSAN_TESTS)'

fuzz: deps
	$(call apt_install,$(FUZZ_PACKAGES))
	fuzz/run.sh $(FUZZ_SECONDS)

bench: deps
	$(call apt_install,$(BENCH_PACKAGES))
	cmake --preset bench
	cmake --build --preset bench -j $(JOBS)
	bench/run.sh build/bench

# The .deb (programs, man pages, systemd unit, /etc/varnhold/server.toml) lands in build/package.
# It is built with Debian's hardening flags (dpkg-buildflags: fortified sources, stack
# protector, full RELRO with immediate binding; PIE is the compiler's default) and reports the
# package's version.
package: deps
	$(call apt_install,$(PACKAGE_PACKAGES))
	export DEB_BUILD_MAINT_OPTIONS=hardening=+all; \
	cmake -S . -B build/package -G Ninja -DCMAKE_BUILD_TYPE=Release -DVARNHOLD_BUILD_TESTS=OFF \
	  -DCMAKE_INSTALL_PREFIX=/usr -DVARNHOLD_PACKAGE_BUILD=ON \
	  -DCMAKE_C_FLAGS="$$(dpkg-buildflags --get CPPFLAGS) $$(dpkg-buildflags --get CFLAGS)" \
	  -DCMAKE_CXX_FLAGS="$$(dpkg-buildflags --get CPPFLAGS) $$(dpkg-buildflags --get CXXFLAGS)" \
	  -DCMAKE_EXE_LINKER_FLAGS="$$(dpkg-buildflags --get LDFLAGS)"
	cmake --build build/package -j $(JOBS)
	cd build/package && cpack -G DEB

clean:
	rm -rf build
