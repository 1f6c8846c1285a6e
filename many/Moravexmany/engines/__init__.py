"""Where the work runs: the Engine protocol (engine), the caller's own
process (in_process), the embedded cluster (local_cluster starts the worker
program, local_pool hands it the chunks over the socket with handshake and
messages) and a given Dask cluster (on_dask); spread picks one and runs a
batch on it."""
