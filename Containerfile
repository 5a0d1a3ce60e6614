# The lorvane image for those who build with network access:
#   podman build -t lorvane:1.0.0 -f Containerfile .
#   docker build -t lorvane:1.0.0 -f Containerfile .
# scripts/build-image.sh builds an equivalent image offline, from scratch.

FROM docker.io/library/debian:12 AS build
WORKDIR /src
# The build packages of a developer's machine, from the one list that names
# them, so the image holds the same program (ISA-L's fast levels included).
COPY scripts/install-deps.sh scripts/
RUN scripts/install-deps.sh --build && rm -rf /var/lib/apt/lists/*
COPY . .
RUN cmake -S . -B /build -G Ninja -DCMAKE_BUILD_TYPE=Release -DLORVANE_TESTS=OFF \
 && cmake --build /build --target lorvane \
 && install -D -m 0755 /build/src/cli/lorvane /out/usr/local/bin/lorvane

FROM docker.io/library/debian:12-slim
# The shared libraries of the build stage's -dev packages.
RUN apt-get update \
 && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
      ca-certificates libcurl4 libyaml-cpp0.7 libsimdjson14 zlib1g libdeflate0 libisal2 libssl3 \
 && rm -rf /var/lib/apt/lists/* \
 && groupadd --gid 65532 lorvane \
 && useradd --uid 65532 --gid 65532 --home-dir /home/lorvane --create-home --shell /usr/sbin/nologin lorvane
COPY --from=build /out/ /
USER 65532:65532
WORKDIR /home/lorvane
ENTRYPOINT ["/usr/local/bin/lorvane"]
