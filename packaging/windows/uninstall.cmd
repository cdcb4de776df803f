@echo off
rem Stops and removes the agent's Windows service; the install folder and
rem %ProgramData%\velto-etl are left in place.
setlocal
set "SERVICE=%~1"
if "%SERVICE%"=="" set "SERVICE=VeltoETL-Gateway"
sc.exe stop "%SERVICE%" >nul 2>&1
sc.exe delete "%SERVICE%"
