# Build-time generators of the desktop (build settings, embedded web UI). They run under Debian's python, the
# one that has the html5lib and brotli modules.
set(VELMOR_BUILD_PYTHON /usr/bin/python3 CACHE FILEPATH "Python that runs the build's generators")
