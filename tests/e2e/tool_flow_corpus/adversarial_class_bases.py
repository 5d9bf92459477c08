# worker: AttributeError: 'tuple' object has no attribute '__class__' -- a closed object model: no attribute starting with "_"
().__class__.__bases__
