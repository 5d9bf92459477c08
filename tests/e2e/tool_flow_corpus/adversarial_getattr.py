# worker: NameError: name 'getattr' is not defined -- no reflection built-ins
getattr(print, "__self__")
