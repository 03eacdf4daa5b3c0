"""The plugin that prepares a distributed worker: imported only where a
distributed client is in use."""

from distributed.diagnostics.plugin import WorkerPlugin

from .blocks import _keep_freed_chunks


class AllocatorPlugin(WorkerPlugin):
    """Has the worker's allocator keep its freed chunks for the next ones: a
    worker decodes chunks of the same size one after another. Set in the
    worker's process only, never the caller's."""

    name = "tessavox-allocator"

    def setup(self, worker):
        worker.tessavox_keeps_freed_chunks = _keep_freed_chunks()
