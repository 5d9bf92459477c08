# A module outside the subset.
# worker: ModuleNotFoundError: No module named 'os' -- a flow reaches no files, processes or environment but through the worker's calls
import os
