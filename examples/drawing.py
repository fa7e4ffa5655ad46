"""Draws a few shapes."""
from shapes import Circle, Ruler, Square
import math

print(Circle(1), Square(2), Ruler(math.pi))
