-- The collector's database on PostgreSQL 15, with least privilege. Run it once as a superuser,
-- or as a managed service's administrator role (CREATEDB and CREATEROLE, no superuser); again
-- does no harm:
--
--   sudo -u postgres psql -X -f postgresql-setup.sql \
--        [-v db=netcheck] [-v collector=netcheck_collector] [-v reader=netcheck_reader]
--   psql -X -h db.example.edu -U ADMIN -d postgres -f postgresql-setup.sql      (managed)
--
-- A role that is no superuser must be a member of the collector's role to make the schema for
-- it, set its default privileges and restore a dump of it: the script makes it one.
-- It makes two login roles without passwords and a database:
--   collector  connects to the database and owns the schema "netcheck", where the collector
--              makes and upgrades its tables; nothing else (not a superuser, it owns neither
--              the database nor any other schema, and may not create in "public")
--   reader     for the staff's scripts: connects, reads every table in "netcheck" (also the
--              tables later versions add), and its sessions are read-only
-- Then give each a password with psql's \password (it hashes on the client, so the password
-- is never sent or logged in the clear), and put it in the collector's password file:
--
--   sudo -u postgres psql -X -c '\password netcheck_collector'
--   127.0.0.1:5432:netcheck:netcheck_collector:PASSWORD   (a line of the file, mode 0600)
--
-- Names arrive as psql variables and are quoted as identifiers (:"name") or literals
-- (:'name'), so no value changes what a statement does.

\set ON_ERROR_STOP on
\if :{?db}
\else
  \set db netcheck
\endif
\if :{?collector}
\else
  \set collector netcheck_collector
\endif
\if :{?reader}
\else
  \set reader netcheck_reader
\endif

SELECT format('CREATE ROLE %I LOGIN NOSUPERUSER NOCREATEDB NOCREATEROLE NOREPLICATION', :'collector')
 WHERE NOT EXISTS (SELECT FROM pg_roles WHERE rolname = :'collector') \gexec
SELECT format('CREATE ROLE %I LOGIN NOSUPERUSER NOCREATEDB NOCREATEROLE NOREPLICATION', :'reader')
 WHERE NOT EXISTS (SELECT FROM pg_roles WHERE rolname = :'reader') \gexec
SELECT format('GRANT %I TO %I', :'collector', current_user)
 WHERE NOT pg_has_role(current_user, :'collector', 'MEMBER') \gexec
SELECT format('CREATE DATABASE %I ENCODING %L TEMPLATE template0', :'db', 'UTF8')
 WHERE NOT EXISTS (SELECT FROM pg_database WHERE datname = :'db') \gexec

-- Only the two roles may connect; nobody may create temporary tables or in "public".
REVOKE ALL ON DATABASE :"db" FROM PUBLIC;
GRANT CONNECT ON DATABASE :"db" TO :"collector", :"reader";
ALTER ROLE :"reader" SET default_transaction_read_only = on;

\connect :"db"
REVOKE CREATE ON SCHEMA public FROM PUBLIC;
CREATE SCHEMA IF NOT EXISTS netcheck AUTHORIZATION :"collector";
ALTER ROLE :"collector" IN DATABASE :"db" SET search_path = netcheck;
ALTER ROLE :"reader" IN DATABASE :"db" SET search_path = netcheck;
GRANT USAGE ON SCHEMA netcheck TO :"reader";
-- pg_dump as the reader reads the identity sequences beside the tables (their next values).
GRANT SELECT ON ALL TABLES IN SCHEMA netcheck TO :"reader";
GRANT SELECT ON ALL SEQUENCES IN SCHEMA netcheck TO :"reader";
ALTER DEFAULT PRIVILEGES FOR ROLE :"collector" IN SCHEMA netcheck
  GRANT SELECT ON TABLES TO :"reader";
ALTER DEFAULT PRIVILEGES FOR ROLE :"collector" IN SCHEMA netcheck
  GRANT SELECT ON SEQUENCES TO :"reader";
