# worker: AttributeError: 'int' object has no attribute '__class__' -- format fields read no attributes
"{0.__class__}".format(1)
