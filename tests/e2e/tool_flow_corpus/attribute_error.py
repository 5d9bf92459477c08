# An attribute an int lacks.
(5).nope
