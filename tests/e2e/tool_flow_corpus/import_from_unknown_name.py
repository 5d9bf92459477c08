# A name the module lacks.
from math import tau_not_here
